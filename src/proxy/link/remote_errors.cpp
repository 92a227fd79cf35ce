/*
 * Turns failures of a remote link into errors shown to the user. classifyRemoteDialError first
 * looks for a kind set by the outbound client and then searches the message text.
 * friendlyRemoteError maps the class to a title and hints and builds Detail from the tried
 * addresses and the raw text. jsonRemoteError writes such an error as the JSON reply.
 */
#include "proxy/link/remote_errors.h"

#include "base/json.h"
#include "base/strings.h"
#include "core/reply.h"
#include "http/client.h"

namespace vorna::proxy::link {
namespace {

// Case-sensitive substring search; the caller lower-cases the text, so every needle must be lower
// case.
bool containsAny(const std::string& s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (s.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

int classifyRemoteDialError(const Error* err) {
  if (!err) return kDialOther;
  // The outbound client names the class of its network failures.
  static const std::pair<const char*, int> kByKind[] = {
      {http::kConnectionRefusedKind, kDialRefused}, {http::kProtocolMismatchKind, kDialProtocol},
      {http::kCertificateKind, kDialCertificate},   {http::kNoSuchHostKind, kDialNoHost},
      {http::kUnreachableKind, kDialUnreachable},   {http::kConnectionResetKind, kDialReset},
  };
  // A kind found here decides the class, even for a wrapped error whose text says something else.
  for (const auto& [kind, cls] : kByKind)
    if (err->is(kind)) return cls;
  // Anything else (a time-out, or an error from elsewhere without a class)
  // by its time-out kind and its text.
  std::string text = toLower(err->message());
  // The text is lower-cased, so "Connection RESET" and "Timed Out" still match.
  if (containsAny(text, {"connection refused", "actively refused", "no connection could be made"})) return kDialRefused;
  if (containsAny(text, {"first record does not look like a tls handshake", "server gave http response to https client",
                         "malformed http response", "http: server gave"}))
    return kDialProtocol;
  // The certificate test comes before the time-out test: "context deadline exceeded, certificate
  // expired" with the time-out kind is classified as a certificate error.
  if (containsAny(text, {"x509", "certificate"})) return kDialCertificate;
  // Every time-out of the outbound client (deadline of the caller's context,
  // connect, response head, overall) carries the time-out kind.
  if (err->is(http::kTimeoutKind) || containsAny(text, {"context deadline exceeded", "timeout", "timed out"}))
    return kDialTimeout;
  if (containsAny(text, {"no such host"})) return kDialNoHost;
  if (containsAny(text, {"no route to host", "network is unreachable"})) return kDialUnreachable;
  if (containsAny(text, {"connection reset", "unexpected eof"})) return kDialReset;
  return kDialOther;
}

RemoteFriendlyError friendlyRemoteError(const Error* err, const std::vector<std::string>& tried) {
  std::string raw = err ? err->message() : std::string();
  // Tried addresses are joined with "、" behind the prefix; none gives an empty string.
  std::string triedText = tried.empty() ? std::string() : "已尝试：" + join(tried, "、");
  int cls = classifyRemoteDialError(err);
  RemoteFriendlyError fe;
  fe.Status = 502;
  // Every class except kDialOther gets the tried list and a newline in front of the raw text, even
  // with no tried addresses, which gives "\ndeadline". A null error is kDialOther and leaves
  // Detail empty.
  fe.Detail = cls == kDialOther ? raw : triedText + "\n" + raw;
  switch (cls) {
    case kDialRefused:
      fe.Title = "远端没有响应这个端口";
      fe.Hints = {"请确认远端 Vorna 已启动，且端口号正确（默认 19188）", "Vorna 默认使用 HTTP，地址不必写 https:// 前缀",
                  "如果远端开了防火墙或做了端口转发，请确认该端口已放行"};
      break;
    case kDialTimeout:
      fe.Title = "连接超时，远端没有在规定时间内回应";
      fe.Hints = {"请确认两台设备在同一网络，且网络允许互访", "如果远端在公网，请检查防火墙与端口转发设置"};
      break;
    case kDialNoHost:
      fe.Title = "找不到这个域名";
      fe.Hints = {"请检查地址是否拼写正确", "如果远端在内网，建议直接填写它的 IP 地址"};
      break;
    case kDialUnreachable:
      fe.Title = "网络不通，无法到达这个地址";
      fe.Hints = {"请确认远端设备已开机并连上网络", "如果两台设备在同一个路由器下，请确认没有开启 AP 隔离"};
      break;
    case kDialProtocol:
      fe.Title = "协议不匹配，这个地址不是当前协议的服务";
      fe.Hints = {"远端 Vorna 默认使用 HTTP，只有配置了证书才用 HTTPS", "请把地址改成 http:// 开头再试一次"};
      break;
    case kDialCertificate:
      fe.Title = "HTTPS 证书校验未通过";
      fe.Hints = {"如果远端用的是自签名证书，请改用 http:// 地址", "或者使用证书可信的域名访问"};
      break;
    case kDialReset:
      fe.Title = "连接被对方中断";
      fe.Hints = {"请稍后重试一次", "如果反复出现，请确认远端 Vorna 运行正常"};
      break;
    default:
      fe.Title = "无法连接到远端设备";
      fe.Hints = {"请检查地址与端口是否正确", "确认远端 Vorna 已启动并已完成初始化"};
      break;
  }
  return fe;
}

void jsonRemoteError(http::ResponseWriter& w, const RemoteFriendlyError* fe) {
  // Without an error, the reply is the ordinary envelope with no hints or detail.
  if (!fe) {
    core::jsonError(w, "远程连接失败", 502);
    return;
  }
  Json body = Json::object();
  // Status serves as both the body's code and the HTTP status.
  body["code"] = fe->Status;
  body["msg"] = fe->Title;
  body["hints"] = Json::array();
  for (const auto& h : fe->Hints) body["hints"].push_back(h);
  body["detail"] = fe->Detail;
  // The content type is set before writeHeader so that it goes out with the status.
  w.header().set("Content-Type", std::string(core::kJSONContentType));
  w.writeHeader(fe->Status);
  std::string out = dumpHTMLSafe(body);
  out.push_back('\n');
  w.write(out);
}

}  // namespace vorna::proxy::link
