/*
 * Produces the shell lines that download an installer, compare its digest and run it; nothing is
 * executed here. Both values are quoted before they fill the template, and each line is then
 * indented so the block fits inside a larger script.
 */
#include "remote/xray_installer.hpp"

#include "remote/shell_script.hpp"

namespace velmora {
namespace {

// The slots have no quotes around them because shell_quote() brings its own. The digests are
// compared as text and sha256sum prints lower-case hex, so the configured one must be lower case.
// Each exit 1 also ends the script the block is placed in.
constexpr std::string_view kCheckedInstall = R"SH(installer=$(mktemp /tmp/xray-install.XXXXXX.sh)
if ! curl -fsSL -o "$installer" {{INSTALLER_URL}}; then
    rm -f "$installer"
    echo "下载 Xray 安装脚本失败" >&2
    exit 1
fi
digest=$(sha256sum "$installer" | awk '{print $1}')
if [ "$digest" != {{INSTALLER_SHA256}} ]; then
    rm -f "$installer"
    echo "Xray 安装脚本校验失败: SHA-256 不匹配" >&2
    exit 1
fi
if ! bash "$installer" install; then
    rm -f "$installer"
    echo "Xray 安装脚本执行失败" >&2
    exit 1
fi
rm -f "$installer"
)SH";

}  // namespace

std::string checked_xray_install(std::string_view installer_url, std::string_view installer_sha256,
                                 std::string_view indent) {
  const std::string block = render_script(kCheckedInstall, {{"INSTALLER_URL", shell_quote(installer_url)},
                                                            {"INSTALLER_SHA256", shell_quote(installer_sha256)}});
  std::string out;
  std::string_view rest = block;
  // Relies on the block ending with a line feed. Without one, nl + 1 would wrap to 0 and the loop
  // would never advance.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    out += indent;
    out += rest.substr(0, nl + 1);
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace velmora
