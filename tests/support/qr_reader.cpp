/*
 * Decodes the base64 part of the URL into a PNG in a temporary directory and runs zbarimg on it
 * with only QR codes enabled, then drops the one newline that zbarimg adds after the text.
 */
#include "support/qr_reader.hpp"

#include "security/base64.hpp"
#include "support/relay_simulator.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

std::string decode_qr(const std::string& data_url) {
  const std::string prefix = "data:image/png;base64,";
  if (data_url.rfind(prefix, 0) != 0) return "<not a PNG data URL>";
  TempDir dir;
  write_file(dir.path() / "qr.png", security::base64_decode(data_url.substr(prefix.size())).value_or(""));
  auto r = run_process({"/usr/bin/zbarimg", "--nodbus", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", (dir.path() / "qr.png").string()});
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace velmora::test
