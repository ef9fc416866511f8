#pragma once
// Remote shell scripts are data: one readable template per script, with
// named {{PLACEHOLDERS}}. Only integers, names derived from them and values
// quoted with shell_quote() are ever put in.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// One shell word that reaches the command exactly as `text`, whatever it holds.
std::string shell_quote(std::string_view text);

// `tmpl` with every {{NAME}} replaced by its value. Throws std::logic_error
// for a placeholder without a value, so a template never runs half-filled.
std::string render_script(std::string_view tmpl,
                          std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace velmora
