/*
 * Turns raw C++ facts into the readable parts of a log record: source paths into module names,
 * compiler signatures into bare function names, and exceptions into a type, a message and a
 * printable chain. describe_exception rethrows the stored exception to learn what it is, and
 * describe_chain then follows nested exceptions inward, adding one line per level. A type name
 * that cannot be demangled is used as it stands.
 */
#include "core/logging/record.hpp"

#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace velmora::logging {
namespace {

std::string readable_type_name(const char* mangled) {
#if defined(__GNUG__)
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it is released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && out) return out.get();
#endif
  return mangled;
}

// The type of the exception being handled, when it is not a std::exception.
std::optional<std::string> current_exception_type() {
#if defined(__GNUG__)
  // Works only while an exception is being handled; outside a catch block the pointer is null.
  if (const std::type_info* t = abi::__cxa_current_exception_type()) return readable_type_name(t->name());
#endif
  return std::nullopt;
}

// std::throw_with_nested wraps the thrown type in a library type of its own.
std::string without_nesting_wrapper(std::string type) {
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  // The extra 1 drops the closing bracket: std::_Nested_exception<std::runtime_error> becomes
  // std::runtime_error.
  if (type.starts_with(kWrapper) && type.ends_with('>')) return type.substr(kWrapper.size(), type.size() - kWrapper.size() - 1);
  return type;
}

void describe_chain(const std::exception& e, ExceptionInfo& info, bool outermost) {
  std::string type = without_nesting_wrapper(readable_type_name(typeid(e).name()));
  std::string text = e.what();
  // Inner exceptions add only a traceback line; type and message stay those of the outermost.
  if (outermost) {
    info.type = type;
    info.message = text;
  }
  info.traceback.push_back((outermost ? "" : "caused by: ") + type + (text.empty() ? "" : ": " + text));
  try {
    // Does nothing when e carries no nested exception, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    describe_chain(inner, info, false);
  } catch (...) {
    info.traceback.push_back("caused by: " + current_exception_type().value_or("unknown exception"));
  }
}

std::string_view base_name(std::string_view file) {
  auto slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file;
}

}  // namespace

std::string module_name(std::string_view file) {
  file = base_name(file);
  auto dot = file.rfind('.');
  // A leading dot starts no extension: .env stays .env, while a.b.cpp gives a.b.
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  return std::string(file);
}

std::string function_name(std::string_view sig) {
  // The parameter list starts at the first "(" outside template arguments,
  // except the one of "operator()".
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      // In Task::operator()(int) the first pair of parentheses belongs to the name, so both are
      // skipped and the next one opens the parameters.
      if (sig.substr(0, i).ends_with("operator") && sig.substr(i, 2) == "()") {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, open);
  // The qualified name follows the return type's last space.
  depth = 0;
  std::size_t start = 0;
  // Read backwards, so a closing bracket goes deeper. In "std::map<int, int> load" the space after
  // the comma lies at depth 1 and the one before load at depth 0, which leaves load.
  for (std::size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<' && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  std::string_view qualified = head.substr(start);
  depth = 0;
  std::size_t name_start = 0;
  // Each :: outside template arguments moves the start, so the last one wins:
  // velmora::Traffic::sync gives sync.
  for (std::size_t i = 0; i + 1 < qualified.size(); ++i) {
    char c = qualified[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0 && c == ':' && qualified[i + 1] == ':') {
      name_start = i + 2;
      ++i;
    }
  }
  std::string_view name = qualified.substr(name_start);
  // A signature that leaves no name is returned whole.
  return std::string(name.empty() ? sig : name);
}

ExceptionInfo describe_exception(std::exception_ptr error, const std::source_location& where) {
  ExceptionInfo info;
  // Rethrowing a null pointer is undefined behaviour, so leave with an empty description first.
  if (!error) return info;
  info.traceback.push_back("Traceback (logged at " + std::string(base_name(where.file_name())) + ":" +
                           std::to_string(where.line()) + " in " + function_name(where.function_name()) + "):");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    describe_chain(e, info, true);
  } catch (...) {
    info.type = current_exception_type();
    info.traceback.push_back(info.type.value_or("unknown exception"));
  }
  return info;
}

}  // namespace velmora::logging
