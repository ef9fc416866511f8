/*
 * Builds the HTML of a subscription's page and of the page shown in its place when it is refused,
 * each by appending fragments in document order. Text from the caller is HTML-escaped where it
 * enters the markup; values placed inside a client's import link are encoded for that link first,
 * and the finished link is escaped afterwards. The script and style are constants that the page
 * loads by path. They find elements by the ids, classes and attributes written in
 * subscription_page(), so both sides have to change together.
 */
#include "formats/subscription_page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/percent_encoding.hpp"
#include "core/time_zones.hpp"
#include "formats/link_service.hpp"
#include "security/base64.hpp"

namespace velmora {
namespace {

// Covers element text and attribute values in either kind of quote. Each input byte is handled
// once, so the ampersand of an entity just added is not escaped again. UTF-8 text passes
// unchanged, as its multi-byte sequences contain none of these five characters.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The unit is 1024^3 bytes: 1610612736 bytes read "1.50 GB".
std::string gigabytes(std::int64_t bytes) {
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
}

// "UTC+8", "UTC-3:30", "UTC": an offset as the panel's pages name it.
std::string offset_label(std::int64_t minutes) {
  if (minutes == 0) return "UTC";
  // The sign is written from minutes, not from the hours, which would lose it below one hour: -30
  // gives "UTC-0:30", and -210 gives 3 hours and 30 minutes, "UTC-3:30".
  const std::int64_t abs = minutes < 0 ? -minutes : minutes;
  std::string label = fmt::format("UTC{}{}", minutes < 0 ? '-' : '+', abs / 60);
  if (abs % 60 != 0) label += fmt::format(":{:02}", abs % 60);
  return label;
}

// "2031-06-30 23:59 (Asia/Shanghai UTC+8)": the panel's wall clock as
// stored, with the zone it is read in, since the person reading it is
// seldom in the panel's zone. The offset is the one in force at `t`.
std::string shown_time(const DateTime& t) {
  std::string iso = t.to_iso();
  // Index 10 is the separator after the ten-character date; the cut to 16 characters below ends
  // the text after the minutes.
  iso[10] = ' ';
  // micros() counts the wall clock as if it were UTC, to_unix_local() gives the real instant, so
  // their difference is the zone's offset: 28800 seconds, or 480 minutes, at UTC+8.
  const std::int64_t offset_minutes = (t.micros() / 1'000'000 - t.to_unix_local()) / 60;
  const std::string offset = offset_label(offset_minutes);
  const std::optional<std::string> zone = local_time_zone();
  // A zone whose name equals the label is written once, "UTC" rather than "UTC UTC"; without a
  // zone name the offset stands alone.
  const std::string named = !zone || *zone == offset ? offset : *zone + " " + offset;
  return iso.substr(0, 16) + " (" + html_escape(named) + ")";
}

// Looks for the buttons as soon as it runs, so it must load after them. Where the clipboard call
// is missing or refused, the catch branch selects the address field and copies that instead; the
// field and data-copy hold the same address.
constexpr std::string_view kScript = R"JS('use strict'
for (const button of document.querySelectorAll('button[data-copy]')) {
  button.addEventListener('click', async () => {
    const text = button.getAttribute('data-copy')
    try {
      await navigator.clipboard.writeText(text)
    } catch {
      const field = document.getElementById('address')
      field.select()
      document.execCommand('copy')
    }
    button.textContent = '已复制'
    setTimeout(() => { button.textContent = '复制' }, 2000)
  })
}
)JS";

// The pixelated rendering keeps the QR modules sharp when the image is scaled to 220 px. The
// "over" class colours the bar of a subscription past its limit.
constexpr std::string_view kStyle = R"CSS(* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.5 -apple-system, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
       background: #f5f6f8; color: #1f2329; }
main { max-width: 520px; margin: 0 auto; padding: 24px 16px 40px; }
h1 { font-size: 22px; margin: 0 0 16px; word-break: break-all; }
h2 { font-size: 15px; margin: 0 0 10px; color: #4e5969; }
section { background: #fff; border-radius: 10px; padding: 16px; margin-bottom: 14px; box-shadow: 0 1px 3px rgba(0,0,0,.06); }
.row { display: flex; justify-content: space-between; gap: 12px; margin: 4px 0; }
.row span:last-child { font-variant-numeric: tabular-nums; text-align: right; }
progress { width: 100%; height: 10px; margin: 6px 0 10px; accent-color: #18a058; }
progress.over { accent-color: #d03050; }
.copy { display: flex; gap: 8px; }
.copy input { flex: 1; min-width: 0; padding: 8px 10px; border: 1px solid #d0d3d9; border-radius: 6px; font: inherit;
              font-size: 13px; background: #fafbfc; }
button, .button { display: inline-block; padding: 8px 14px; border: 0; border-radius: 6px; background: #18a058;
                  color: #fff; font: inherit; text-decoration: none; cursor: pointer; text-align: center; }
.qr { display: block; width: 220px; height: 220px; margin: 14px auto 0; image-rendering: pixelated; }
.imports { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; }
.imports .plain { background: #fff; color: #18a058; border: 1px solid #18a058; }
)CSS";

// The views point at string literals, so they stay valid after refusal_text() returns.
struct RefusalText {
  std::string_view title;
  std::string_view explanation;
};

// There is no default case, which lets the compiler warn about a new reason left out here.
// UnknownLink and any value outside the enum end at the last return.
RefusalText refusal_text(SubscriptionRefusal why) {
  switch (why) {
    case SubscriptionRefusal::Disabled:
      return {"订阅已停用", "此订阅已被停用，暂时无法使用。"};
    case SubscriptionRefusal::TrafficUsedUp:
      return {"流量已用完", "此订阅的流量已用完，暂时无法使用。"};
    case SubscriptionRefusal::Expired:
      return {"订阅已到期", "此订阅已到期，暂时无法使用。"};
    case SubscriptionRefusal::NoNode:
      return {"暂无可用节点", "此订阅暂时没有可用的节点，请稍后再试。"};
    case SubscriptionRefusal::UnknownLink:
      break;
  }
  return {"链接无效", "此订阅链接无效，请确认链接完整无误。"};
}

}  // namespace

std::string refusal_page(SubscriptionRefusal why, std::string_view support_contact) {
  const RefusalText text = refusal_text(why);
  std::string page;
  page += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + std::string(text.title) + "</title>\n</head>\n<body>\n<main>\n";
  page += "<h1>" + std::string(text.title) + "</h1>\n";
  page += "<p id=\"reason\">" + std::string(text.explanation) + "</p>\n";
  // The contact is the only caller's text on this page, hence the only one escaped; the titles and
  // explanations are literals from above.
  if (!support_contact.empty())
    page += "<p id=\"contact\">如需帮助，请联系：" + html_escape(support_contact) + "</p>\n";
  page += "</main>\n</body>\n</html>\n";
  return page;
}

std::string_view subscription_page_script() { return kScript; }
std::string_view subscription_page_style() { return kStyle; }

std::string subscription_page(const SubscriptionPageFacts& f) {
  // For use in markup only. The QR code and the import links take the raw f.address, since an
  // entity inside them would change the address.
  const std::string address = html_escape(f.address);
  // The address is encoded together with its "?format=clash", so that query stays inside the url
  // parameter and the bare "&name=" begins the next one. Appending "?" relies on the address
  // having no query of its own.
  const std::string clash = "clash://install-config?url=" + percent_encode(f.address + "?format=clash") +
                            "&name=" + percent_encode(f.name);
  // Here the name travels as the fragment, after "#", and not as a parameter.
  const std::string singbox = "sing-box://import-remote-profile?url=" +
                              percent_encode(f.address + "?format=singbox") + "#" + percent_encode(f.name);
  const std::string shadowrocket =
      "shadowrocket://add/sub://" + security::base64_encode(f.address) + "?remark=" + percent_encode(f.name);
  // A total of 0 means no limit and must not be divided by. The value is not capped: 6 GB used of
  // 5 GB gives 120.0, and the usage text shows it so.
  const double percent = f.total > 0 ? 100.0 * static_cast<double>(f.used) / static_cast<double>(f.total) : 0.0;
  const std::string usage = f.total > 0 ? fmt::format("{} / {}（{:.1f}%）", gigabytes(f.used), gigabytes(f.total), percent)
                                        : gigabytes(f.used) + " / 不限";
  std::string page;
  page += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + html_escape(f.name) + " - 订阅</title>\n";
  page += "<link rel=\"stylesheet\" href=\"" + std::string(kSubscriptionPageStylePath) + "\">\n</head>\n<body>\n<main>\n";
  page += "<h1>" + html_escape(f.name) + "</h1>\n";
  page += "<section class=\"usage\">\n<div class=\"row\"><span>已用流量</span><span id=\"usage\">" + usage +
          "</span></div>\n";
  // The bar is capped at its max of 100 while the class looks at the uncapped value: 120 gives a
  // full bar in the "over" colour, exactly 100 keeps the normal one.
  if (f.total > 0)
    page += fmt::format("<progress{} max=\"100\" value=\"{:.1f}\"></progress>\n", percent > 100 ? " class=\"over\"" : "",
                        std::min(percent, 100.0));
  // shown_time() has already escaped the zone name, so its text goes in as it is.
  page += "<div class=\"row\"><span>到期时间</span><span id=\"expiry\">" +
          (f.expire_at ? shown_time(*f.expire_at) : std::string("长期有效")) + "</span></div>\n</section>\n";
  page += "<section>\n<h2>订阅地址</h2>\n<div class=\"copy\"><input id=\"address\" readonly value=\"" + address +
          "\"><button type=\"button\" data-copy=\"" + address + "\">复制</button></div>\n";
  // The image is a data URL, the one image source the page's policy allows.
  page += "<img class=\"qr\" alt=\"订阅地址二维码\" src=\"" + LinkService::generate_qrcode(f.address) + "\">\n</section>\n";
  page += "<section>\n<h2>一键导入</h2>\n<div class=\"imports\">\n";
  // Escaped after the encoding above, because the link still holds a bare ampersand before "name".
  page += "<a class=\"button\" href=\"" + html_escape(clash) + "\">导入 Clash Verge</a>\n";
  page += "<a class=\"button\" href=\"" + html_escape(singbox) + "\">导入 sing-box</a>\n";
  page += "<a class=\"button\" href=\"" + html_escape(shadowrocket) + "\">导入 Shadowrocket</a>\n";
  page += "<a class=\"button plain\" href=\"" + address + "\">订阅链接</a>\n</div>\n</section>\n";
  // Last in the body, so the copy button exists when the script looks for it.
  page += "</main>\n<script src=\"" + std::string(kSubscriptionPageScriptPath) + "\"></script>\n</body>\n</html>\n";
  return page;
}

}  // namespace velmora
