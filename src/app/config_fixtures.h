// config.json as Vorna wrote it before its records moved into their
// subsystems, byte for byte: a fresh file, the file that replaces a damaged
// one, a file with every record filled, and two hand-edited files (members
// out of order, in other letter cases, unknown, null, floating-point) with
// what a save makes of them. Captured from the program, never edited by hand.
#pragma once

#include <string_view>

namespace vorna::app::fixtures {

// What a first start writes, and also what loading nothing and saving without a change gives.
// backends is written as an empty array while each never-set list is written as null.
// admin_password, compose_projects, the root web ids, allow_switch_entry and admin_base_path are
// absent because a save leaves out empty strings, false and a null compose list, as the all-null
// pair below also shows. The check interval is written as the string "168".
inline constexpr std::string_view kFreshConfig = R"json({
  "backends": [],
  "term_favorites": null,
  "term_commands": null,
  "file_favorites": null,
  "file_open_files": null,
  "shares": null,
  "web_sites": null,
  "docker_update_check_interval": "168"
})json";

// Written in place of a file that fails to parse. It differs from the fresh file only in lacking
// docker_update_check_interval, matching the form of Config::empty(). Loading it and saving yields
// the fresh file, because the absent interval reads as its initial value.
inline constexpr std::string_view kResetConfig = R"json({
  "backends": [],
  "term_favorites": null,
  "term_commands": null,
  "file_favorites": null,
  "file_open_files": null,
  "shares": null,
  "web_sites": null
})json";

inline constexpr std::string_view kFullConfig = R"json({
  "backends": [
    {
      "auth_token_path": "/api/login",
      "auth_token_cookie": "tok",
      "auth_token_json_path": "data.token",
      "auth_token_headers": [
        "Authorization",
        "X-Token"
      ],
      "auth_logout_path": "/logout",
      "auth_header_bridge": true,
      "basic_auth": true,
      "strip_request_headers": [
        "X-Forwarded-User"
      ],
      "cookie_namespace": true,
      "allow_iframe": true,
      "id": "app1",
      "name": "App \u003c1\u003e \u0026 \"co\"",
      "type": "tcp",
      "scheme": "https",
      "skip_tls_verify": true,
      "address": "10.0.0.5:8443",
      "base_path": "/app",
      "domains": [
        "app.test",
        "www.app.test"
      ],
      "strip_prefix": true,
      "auth_cookies": [
        "sid",
        "csrf"
      ],
      "is_default": true,
      "enabled": true
    },
    {
      "id": "plain",
      "name": "Plain",
      "type": "unix",
      "address": "/run/plain.sock",
      "strip_prefix": false,
      "auth_cookies": null,
      "is_default": false,
      "enabled": false
    }
  ],
  "compose_projects": [
    {
      "name": "web",
      "project_dir": "/srv/web",
      "config_files": [
        "compose.yml",
        "override.yml"
      ],
      "working_dir": "/srv/web",
      "created_unix": 1700000000
    },
    {
      "name": "bare"
    }
  ],
  "term_favorites": [
    {
      "name": "Logs",
      "path": "/var/log"
    }
  ],
  "term_commands": [
    {
      "name": "Top",
      "cmd": "top",
      "direct": false
    },
    {
      "name": "Up",
      "cmd": "uptime",
      "direct": true
    }
  ],
  "file_favorites": [
    {
      "name": "Home",
      "path": "/home/u"
    },
    {
      "name": "Tmp",
      "path": "/tmp"
    }
  ],
  "file_open_files": [
    "/etc/hosts",
    "/home/u/文.txt"
  ],
  "shares": [
    {
      "token": "00112233aabbccdd",
      "name": "s",
      "paths": [
        "/home/u/a"
      ],
      "password_hash": "x$y",
      "use_expire": true,
      "expire_at": 1900000000,
      "enabled": true
    }
  ],
  "web_sites": [
    {
      "domains": [
        "site.test"
      ],
      "id": "site",
      "name": "Site",
      "root_dir": "/srv/site",
      "default_pages": [
        "index.html"
      ],
      "allow_directory_listing": true,
      "enabled": true
    }
  ],
  "root_web_id": "site",
  "root_web_selected_id": "site",
  "allow_switch_entry": true,
  "admin_base_path": "/manage",
  "docker_update_check_interval": "72",
  "compose_written_files": {
    "web": [
      "compose.yml"
    ]
  }
})json";

// A single line with members out of record order and keys in other cases (Backends, ROOT_WEB_ID,
// ID, Enabled). It has unknown members at the start, middle and end, a null entry in
// term_commands, a null compose_projects and numbers in floating-point form.
inline constexpr std::string_view kHandEditedInput = R"json({"zz_first":{"k":[1.0,2]},"ROOT_WEB_ID":"w1","Backends":[{"ID":"b","name":"B","type":"unix","address":"/run/b.sock","auth_cookies":[],"Enabled":true}],"term_commands":[{"name":"ls","cmd":"ls -l & <x>","direct":true},null],"mid_unknown":"<&>","shares":[{"token":"0123456789abcdef","expire_at":1.7e9,"use_expire":true,"paths":["/a"]}],"compose_projects":null,"web_sites":[{"id":"w1","enabled":true,"domains":["w.test"],"weight":2.0}],"file_favorites":[{"name":"H","path":"/home"}],"docker_update_check_interval":"24","allow_switch_entry":false,"admin_base_path":"","compose_written_files":{"p":["compose.yml"]},"zz_last":null})json";

// The save of the input above. Known keys are matched whatever their case and rewritten under
// their lower-case names in record order, followed by the other members in their input order. The
// null command becomes an all-empty entry, missing backend flags are written as false, and empty
// or false members are dropped. Share and web-site entries keep their own member order and unknown
// members. Their whole-valued numbers lose the fraction (1.7e9 becomes 1700000000, 2.0 becomes 2),
// while 1.0 inside zz_first stays as written.
inline constexpr std::string_view kHandEditedSaved = R"json({
  "backends": [
    {
      "id": "b",
      "name": "B",
      "type": "unix",
      "address": "/run/b.sock",
      "strip_prefix": false,
      "auth_cookies": [],
      "is_default": false,
      "enabled": true
    }
  ],
  "term_favorites": null,
  "term_commands": [
    {
      "name": "ls",
      "cmd": "ls -l \u0026 \u003cx\u003e",
      "direct": true
    },
    {
      "name": "",
      "cmd": "",
      "direct": false
    }
  ],
  "file_favorites": [
    {
      "name": "H",
      "path": "/home"
    }
  ],
  "file_open_files": null,
  "shares": [
    {
      "token": "0123456789abcdef",
      "expire_at": 1700000000,
      "use_expire": true,
      "paths": [
        "/a"
      ]
    }
  ],
  "web_sites": [
    {
      "id": "w1",
      "enabled": true,
      "domains": [
        "w.test"
      ],
      "weight": 2
    }
  ],
  "root_web_id": "w1",
  "docker_update_check_interval": "24",
  "zz_first": {
    "k": [
      1.0,
      2
    ]
  },
  "mid_unknown": "\u003c\u0026\u003e",
  "compose_written_files": {
    "p": [
      "compose.yml"
    ]
  },
  "zz_last": null
})json";

// Every listed record at its empty value: empty strings, false and null lists.
inline constexpr std::string_view kAllNullInput = R"json({"admin_password":"","backends":null,"compose_projects":null,"term_favorites":null,"term_commands":null,"file_favorites":null,"file_open_files":null,"shares":null,"web_sites":null,"root_web_id":"","root_web_selected_id":"","allow_switch_entry":false,"admin_base_path":"","docker_update_check_interval":""})json";

// Null lists, backends included, stay null. The empty strings, false, the null compose_projects
// and even the empty check interval are left out rather than replaced by a default.
inline constexpr std::string_view kAllNullSaved = R"json({
  "backends": null,
  "term_favorites": null,
  "term_commands": null,
  "file_favorites": null,
  "file_open_files": null,
  "shares": null,
  "web_sites": null
})json";

}  // namespace vorna::app::fixtures
