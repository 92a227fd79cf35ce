"""Setup, login, lock-out, sessions, settings, admin base path and browser-state
clearing against the real binary."""

import json
import os
import re
import stat
import unittest

from harness import Instance


def cookie_pair(resp, name_suffix):
    for v in resp.all("Set-Cookie"):
        name, _, rest = v.partition("=")
        if name.endswith(name_suffix):
            return name, rest.split(";")[0], v
    return None, None, None


class FreshInstance(unittest.TestCase):
    def setUp(self):
        self.inst = Instance().start()
        self.ns = f"vorna_i_p{self.inst.port}__"

    def tearDown(self):
        self.inst.cleanup()

    def setup_password(self, pw="Passw0rd"):
        r = self.inst.request("POST", "/@admin/api/setup", {"password": pw})
        self.assertEqual(r.status, 200, r.text)
        name, value, _ = cookie_pair(r, "proxy_admin_session_http")
        return f"{name}={value}"

    def test_session_before_setup(self):
        r = self.inst.request("GET", "/@admin/api/session")
        self.assertEqual(r.status, 200)
        d = r.json()["data"]
        self.assertEqual(list(d), ["desktop", "fnos_supported", "instance_id", "logged_in", "need_setup", "product",
                                   "protocol", "remote"])
        self.assertTrue(d["need_setup"])
        self.assertFalse(d["logged_in"])
        self.assertEqual(d["product"], "vorna")
        self.assertEqual(d["protocol"], 1)
        self.assertIsNone(d["remote"])
        self.assertRegex(d["instance_id"], r"^[0-9a-f]{32}$")
        path = os.path.join(self.inst.data, "instance.json")
        self.assertEqual(json.load(open(path))["instance_id"], d["instance_id"])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_setup_rules(self):
        r = self.inst.request("GET", "/@admin/api/setup")
        self.assertEqual((r.status, r.json()["msg"]), (405, "方法不允许"))
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "short1"})
        self.assertEqual((r.status, r.json()["msg"]), (400, "密码长度至少 8 位"))
        r = self.inst.request("POST", "/@admin/api/setup", {"Password": "Passw0rd"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'{"code":0,"data":null}\n')
        _, value, raw = cookie_pair(r, "proxy_admin_session_http")
        self.assertRegex(value, r"^[0-9a-f]{64}$")
        self.assertEqual(raw, f"{self.ns}proxy_admin_session_http={value}; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict")
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual((r.status, r.json()["msg"]), (409, "已初始化，请直接登录"))
        r = self.inst.request("GET", "/@admin/api/session", headers={"Cookie": f"{self.ns}proxy_admin_session_http={value}"})
        self.assertTrue(r.json()["data"]["logged_in"])

    def test_secure_cookie_behind_https_front(self):
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"}, {"X-Forwarded-Proto": "https"})
        _, _, raw = cookie_pair(r, "proxy_admin_session_https")
        self.assertIn("; Secure", raw)

    def test_login_rate_limit_and_lockout(self):
        self.setup_password()
        for _ in range(4):  # setup used one token of a different key; login has its own bucket
            r = self.inst.request("POST", "/@admin/api/login", {"password": "wrong-000"})
            self.assertEqual((r.status, r.json()["msg"]), (401, "密码错误"))
        r = self.inst.request("POST", "/@admin/api/login", "")
        self.assertEqual((r.status, r.json()["msg"]), (400, "请求格式错误"))
        r = self.inst.request("POST", "/@admin/api/login", {"password": "wrong-000"})
        self.assertEqual(r.status, 429)
        self.assertEqual(r.json()["msg"], "请求过于频繁，请稍后再试")

    def test_bearer_logout_password_change(self):
        cookie = self.setup_password()
        r = self.inst.request("POST", "/@admin/api/login", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200)
        self.assertIn("[auth] 登录成功 ip=127.0.0.1", self.inst.log_text())
        other = cookie_pair(r, "proxy_admin_session_http")[1]
        r = self.inst.request("GET", "/@admin/api/settings", headers={"Authorization": f"Bearer {other}"})
        self.assertEqual(r.status, 200)
        self.assertEqual(list(r.json()["data"]["settings"]), ["version", "desktop_icon_open_mode", "app_icon_set",
                                                              "guide_management_page", "window_opacity_active",
                                                              "window_opacity_inactive"])
        r = self.inst.request("GET", f"/@admin/api/settings?token={other}")
        self.assertEqual(r.status, 401)
        # Changing the password ends every other session.
        r = self.inst.request("POST", "/@admin/api/password", {"old_password": "Passw0rd", "password": "Newpassw0rd"},
                              {"Cookie": cookie})
        self.assertEqual(r.status, 200, r.text)
        r = self.inst.request("GET", "/@admin/api/settings", headers={"Authorization": f"Bearer {other}"})
        self.assertEqual(r.status, 401)
        r = self.inst.request("POST", "/@admin/api/logout", headers={"Cookie": cookie})
        self.assertEqual(r.status, 200)
        r = self.inst.request("GET", "/@admin/api/settings", headers={"Cookie": cookie})
        self.assertEqual((r.status, r.json()["msg"]), (401, "未授权"))

    def test_settings_api(self):
        cookie = self.setup_password()
        h = {"Cookie": cookie}
        r = self.inst.request("POST", "/@admin/api/settings", "not json", h)
        self.assertEqual((r.status, r.json()["msg"]), (400, "invalid request body"))
        r = self.inst.request("POST", "/@admin/api/settings", {"settings": {"window_opacity_active": 0.333}}, h)
        self.assertEqual(r.status, 200, r.text)
        s = r.json()["data"]["settings"]
        self.assertEqual((s["window_opacity_active"], s["desktop_icon_open_mode"], s["app_icon_set"]), (0.33, "double", "v2"))
        r = self.inst.request("POST", "/@admin/api/settings", {"settings": {"desktop_icon_open_mode": "Double"}}, h)
        self.assertEqual(r.status, 400)
        self.assertTrue(r.json()["msg"].startswith("invalid settings config: desktop_icon_open_mode \"Double\""))
        r = self.inst.request("GET", "/@admin/api/icon/diagnostics", headers=h)
        self.assertEqual(r.status, 200)
        self.assertIn("diagnostics", r.json()["data"])
        # Rows no subsystem claims answer like unknown paths.
        for path in ["/nothing", "/nothing/x"]:
            r = self.inst.request("GET", "/@admin/api" + path, headers=h)
            self.assertEqual((r.status, r.json()["msg"]), (404, "接口不存在"), path)
        # fnOS paths, while fnOS is unsupported, answer the plain not-found page.
        r = self.inst.request("GET", "/@admin/api/fnos-apps", headers=h)
        self.assertEqual((r.status, r.text), (404, "404 page not found\n"))
        r = self.inst.request("GET", "/@admin/api/password", headers=h)
        self.assertEqual((r.status, r.json()["msg"]), (404, "接口不存在"))

    def test_admin_path(self):
        cookie = self.setup_password()
        h = {"Cookie": cookie}
        bad = [({"admin_base_path": "panel"}, "后台访问路径至少需要 6 个字符"),
               ({"admin_base_path": "/@admin/x1"}, "后台访问路径不能位于系统保留入口 /@admin 之下"),
               ({"admin_base_path": "/apps/panel"}, "后台访问路径与系统入口 /apps 冲突"),
               ({"admin_base_path": "/a//bcdef"}, "后台访问路径不能包含连续斜杠"),
               ({"admin_base_path": "/manage", "x": 1}, "请求格式错误"),
               ('{"admin_base_path": "' + "a" * 3000 + '"}', "请求格式错误")]
        for body, msg in bad:
            r = self.inst.request("POST", "/@admin/api/admin-path", body, h)
            self.assertEqual((r.status, r.json()["msg"]), (400, msg), body if isinstance(body, dict) else "long")
        r = self.inst.request("POST", "/@admin/api/admin-path", {"admin_base_path": " /manage/ "}, h)
        self.assertEqual(r.json()["data"], {"admin_base_path": "/manage", "redirect_url": "/manage/"})
        r = self.inst.request("GET", "/manage?a=1")
        self.assertEqual((r.status, r.header("Location")), (308, "/manage/?a=1"))
        r = self.inst.request("GET", "/@admin/")
        self.assertEqual((r.status, r.text), (404, "404 page not found\n"))
        r = self.inst.request("GET", "/manage/api/settings", headers=h)
        self.assertEqual(r.status, 200)
        r = self.inst.request("GET", "/manage/")
        self.assertIn('"/manage"', r.text)
        r = self.inst.request("GET", "/managex")
        self.assertNotEqual(r.status, 200)

    def test_cache_clear(self):
        r = self.inst.request("GET", "/@admin/api/cache/clear", headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual((r.status, r.json()["msg"]), (403, "拒绝跨站请求"))
        self.assertEqual(r.all("Set-Cookie"), [])
        self.assertIsNone(r.header("Clear-Site-Data"))
        r = self.inst.request("GET", "/@admin/api/cache/clear")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Clear-Site-Data"), '"cache", "storage"')
        names = sorted(v.split("=")[0] for v in r.all("Set-Cookie"))
        self.assertEqual(names, sorted(self.ns + n for n in ["proxy_backend", "proxy_admin_session_https",
                                                              "proxy_admin_session_http", "proxy_admin_session_v2",
                                                              "proxy_admin_session"]))
        for v in r.all("Set-Cookie"):
            self.assertIn("Max-Age=0", v)
            self.assertIn("SameSite=Lax", v)


if __name__ == "__main__":
    unittest.main()
