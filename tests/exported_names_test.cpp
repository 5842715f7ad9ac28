// SPDX-License-Identifier: MIT
// The shared library exports the names its public headers declare, and only
// those: its internal helpers stay hidden, so they cannot collide with a
// program's own names, and every function a public header declares out of
// line is there to link against. The exported names are read with nm; the
// declarations are read from the headers by a small scanner that knows the
// few forms they use.
#include <cxxabi.h>
#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testsupport;

namespace {

// ------------------------------------------------ the public headers' names

struct declarations {
  // Qualified names: "free_function", "a_class::member", "a_class::a_class",
  // "a_class::~a_class", "a_variable".
  std::set<std::string> names;
  std::set<std::string> classes;  // classes and structs defined, not only declared
  // Functions not defined in a header (not inline, deleted or defaulted), and
  // extern variables: the library must export each of them.
  std::set<std::string> out_of_line;
};

bool is_identifier(const std::string& token) {
  return !token.empty() && (isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

// Identifiers, "::" and single punctuation characters; comments, preprocessor
// lines and the insides of literals left out.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (text.compare(i, 2, "//") == 0 || c == '#') {
      while (i < text.size() && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < text.size() && text[i] != c) i += text[i] == '\\' ? 2 : 1;
      ++i;
      tokens.push_back("literal");
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = i;
      while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        ++i;
      tokens.push_back(text.substr(start, i - start));
    } else if (text.compare(i, 2, "::") == 0) {
      tokens.push_back("::");
      i += 2;
    } else {
      tokens.push_back(std::string(1, c));
      ++i;
    }
  }
  return tokens;
}

// Where the first '(' of a declaration stands outside template arguments;
// npos for a variable.
size_t parameters_at(const std::vector<std::string>& head) {
  int angles = 0;
  for (size_t k = 0; k < head.size(); ++k) {
    if (head[k] == "<") ++angles;
    if (head[k] == ">") --angles;
    if (head[k] == "(" && angles == 0) return k;
  }
  return std::string::npos;
}

// Whether `token` is among the first `count` tokens of `head` (all of them by default).
bool contains(const std::vector<std::string>& head, const std::string& token,
              size_t count = std::string::npos) {
  for (size_t k = 0; k < head.size() && k < count; ++k)
    if (head[k] == token) return true;
  return false;
}

// Notes one declaration, `head` being its tokens up to its ';' or the '{' of
// its body (`has_body`), in the scope named `prefix` ("" or "name::").
void note_declaration(const std::vector<std::string>& head, const std::string& prefix,
                      bool has_body, declarations& d) {
  if (head.empty()) return;
  for (const char* skipped : {"typedef", "using", "friend", "template", "static_assert", "class",
                              "struct", "union", "enum"}) {
    if (head[0] == skipped) return;  // not a function or variable (or a forward declaration)
  }
  const size_t at = parameters_at(head);
  if (at == std::string::npos) {  // a variable: its name stands before '=', '[' or the end
    std::string name;
    int depth = 0;  // inside template arguments
    for (const std::string& t : head) {
      if (t == "<" || t == "(") ++depth;
      if (t == ">" || t == ")") --depth;
      if (depth == 0 && (t == "=" || t == "[" || t == ",")) break;
      if (depth == 0 && is_identifier(t)) name = t;
    }
    d.names.insert(prefix + name);
    if (head[0] == "extern") d.out_of_line.insert(prefix + name);
    return;
  }
  if (at == 0) return;
  std::string name = head[at - 1];
  if (at >= 2 && head[at - 2] == "operator") name = "operator" + name;
  if (at >= 2 && head[at - 2] == "~") name = "~" + name;
  if (!is_identifier(name) && name[0] != '~' && name.compare(0, 8, "operator") != 0) return;
  d.names.insert(prefix + name);
  const bool defined_here = has_body || contains(head, "delete") || contains(head, "default") ||
                            contains(head, "inline") || contains(head, "constexpr");
  if (!defined_here) d.out_of_line.insert(prefix + name);
}

// The name a class head gives ("class MAROVEX_API name : public base").
std::string class_name(const std::vector<std::string>& head) {
  std::string name;
  for (size_t k = 1; k < head.size() && head[k] != ":"; ++k)
    if (is_identifier(head[k]) && head[k] != "MAROVEX_API" && head[k] != "final") name = head[k];
  return name;
}

void read_declarations(const std::string& text, declarations& d) {
  struct scope {
    bool declares;        // namespace scope or a class body: its statements are declarations
    std::string prefix;   // "" or "name::"
    bool ends_statement;  // its '}' ends the statement it opened (not an initializer)
  };
  std::vector<scope> scopes = {{true, "", true}};
  std::vector<std::string> head;
  for (const std::string& token : tokens_of(text)) {
    const scope here = scopes.back();
    if (token == "{") {
      scope opened = {false, "", false};  // a block or an initializer
      if (!here.declares) {
        // a block inside a function's body
      } else if (!head.empty() && head[0] == "namespace") {
        opened = {true, here.prefix + (head.size() > 1 ? head[1] + "::" : ""), true};
      } else if (!head.empty() && (head[0] == "class" || head[0] == "struct") &&
                 parameters_at(head) == std::string::npos) {
        const std::string name = here.prefix + class_name(head);
        d.classes.insert(name);
        d.names.insert(name);
        opened = {true, name + "::", true};
      } else if (!head.empty() && head[0] == "enum") {
        opened.ends_statement = true;
      } else if (parameters_at(head) != std::string::npos &&
                 !contains(head, "=", parameters_at(head))) {
        note_declaration(head, here.prefix, true, d);  // an inline function's body
        opened.ends_statement = true;
      }
      if (opened.ends_statement) head.clear();
      scopes.push_back(opened);
    } else if (token == "}") {
      if (scopes.size() > 1) {
        if (scopes.back().ends_statement) head.clear();
        scopes.pop_back();
      }
    } else if (!here.declares) {
      continue;
    } else if (token == ";") {
      note_declaration(head, here.prefix, false, d);
      head.clear();
    } else if (token == ":" && head.size() == 1 &&
               (head[0] == "public" || head[0] == "protected" || head[0] == "private")) {
      head.clear();
    } else {
      head.push_back(token);
    }
  }
}

declarations public_declarations() {
  declarations d;
  const std::string folder = MAROVEX_PUBLIC_HEADERS;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return d;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
      read_declarations(read_file(folder + "/" + name), d);
  }
  closedir(listing);
  return d;
}

// ---------------------------------------------------- the exported symbols

struct symbol {
  char type;              // nm's letter: T, B, D, R, W, V, u, ...
  std::string demangled;  // as c++filt writes it
};

std::vector<symbol> exported_symbols(const std::string& library) {
  std::vector<symbol> symbols;
  RunResult nm = run({"nm", "-D", "--defined-only", library});
  EXPECT_EQ(nm.status, 0) << nm.err;
  std::istringstream lines(nm.out);
  std::string address, type, mangled;
  while (lines >> address >> type >> mangled) {
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    symbols.push_back({type[0], status == 0 ? plain : mangled});
    free(plain);
  }
  return symbols;
}

// The qualified name of a demangled symbol without its return type, template
// arguments, parameters, ABI tags and const: "phspheader::load_limits".
std::string qualified_name(std::string s) {
  for (size_t at; (at = s.find("[abi:cxx11]")) != std::string::npos;) s.erase(at, 11);
  const std::string trailing_const = " const";
  if (s.size() > trailing_const.size() &&
      s.compare(s.size() - trailing_const.size(), trailing_const.size(), trailing_const) == 0)
    s.erase(s.size() - trailing_const.size());
  std::string name;
  int depth = 0;
  for (char c : s) {
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0) {
      if (c == ' ') {
        name.clear();  // what came before was a return type
      } else {
        name += c;
      }
    }
  }
  return name;
}

// Whether an exported symbol belongs there. Beside the declared names, a few
// kinds of symbol come from the compiler and the C++ runtime:
// - the type information and virtual table of a public class (catching
//   phsp_name_error in a program needs its typeinfo from the library);
// - AddressSanitizer's marker of a public variable (the asan build);
// - instantiations of the standard library's templates (std::vector<...>
//   members and the like): libstdc++ declares namespace std with default
//   visibility, so they stay visible; they are weak or unique symbols that
//   merge with a program's own copies and cannot take its names.
bool belongs(const symbol& s, const declarations& d) {
  const struct {
    const char* prefix;
    const std::set<std::string>& of;  // what the rest of the name must be
  } made_for[] = {{"typeinfo for ", d.classes},
                  {"typeinfo name for ", d.classes},
                  {"vtable for ", d.classes},
                  {"__odr_asan.", d.names},
                  {"__odr_asan_gen_", d.names}};
  for (const auto& made : made_for) {
    const size_t length = strlen(made.prefix);
    if (s.demangled.compare(0, length, made.prefix) == 0)
      return made.of.count(s.demangled.substr(length)) > 0;
  }
  const std::string name = qualified_name(s.demangled);
  for (const char* standard : {"std::", "__gnu_cxx::"}) {
    if (name.compare(0, strlen(standard), standard) == 0)
      return s.type == 'W' || s.type == 'V' || s.type == 'u';
  }
  return d.names.count(name) > 0;
}

class ExportedNames : public TempDirTest {};

}  // namespace

TEST_F(ExportedNames, AreTheNamesThePublicHeadersDeclare) {
  const declarations d = public_declarations();
  const std::vector<symbol> symbols = exported_symbols(MAROVEX_LIBRARY);
  ASSERT_FALSE(symbols.empty());
  std::string undeclared;
  std::set<std::string> exported;
  for (const symbol& s : symbols) {
    exported.insert(qualified_name(s.demangled));
    if (!belongs(s, d)) undeclared += std::string(1, s.type) + " " + s.demangled + "\n";
  }
  EXPECT_EQ(undeclared, "") << "exported, but no public header declares them";
  std::string missing;
  for (const std::string& name : d.out_of_line)
    if (exported.count(name) == 0) missing += name + "\n";
  EXPECT_EQ(missing, "") << "declared in a public header, but not exported";
}

// The helpers that were once exported, by name, and the internal namespaces.
TEST_F(ExportedNames, LeaveTheInternalHelpersHidden) {
  for (const symbol& s : exported_symbols(MAROVEX_LIBRARY)) {
    const std::string name = qualified_name(s.demangled);
    for (const char* helper : {"replace_open", "replace_commit", "replace_abandon", "same_file",
                               "report_error", "own_file_message", "not_written_message"})
      EXPECT_NE(name, helper);
    EXPECT_NE(name.compare(0, 8, "marovex_"), 0) << s.demangled;
    EXPECT_EQ(name.find("::marovex_"), std::string::npos) << s.demangled;
  }
}

// The scanner itself, on the forms the headers use.
TEST_F(ExportedNames, TheScannerReadsTheHeadersForms) {
  declarations d;
  read_declarations(
      "#include \"marovex/export.h\"\n"
      "// int commented(int);\n"
      "namespace inner { class hidden; }\n"
      "class listed;\n"
      "extern MAROVEX_API char* buffer;\n"
      "inline constexpr char text[] = \"a;b{\";\n"
      "enum kinds { one = 1, two };\n"
      "MAROVEX_API int free_function(const char* format, ...) __attribute__((format(printf, 1, "
      "2)));\n"
      "class MAROVEX_API error : public std::invalid_argument {\n"
      " public:\n"
      "  explicit error(const std::string& name);\n"
      "  ~error() override;\n"
      "};\n"
      "struct MAROVEX_API thing {\n"
      "  float values[7] = {};\n"
      "  std::function<void(long long, long long)> progress;\n"
      "  thing();\n"
      "  thing(const thing&) = delete;\n"
      "  thing& operator=(const thing&) = delete;\n"
      "  long long count() const { return values[0] > 1 ? 1 : 0; }\n"
      "  int open(bool mode2 = false) { if (mode2) { return 1; } return 0; }\n"
      "  int read(FILE* file, long long record,\n"
      "           const std::string& type);\n"
      "  static constexpr int most = 3;\n"
      "};\n",
      d);
  EXPECT_EQ(d.classes, (std::set<std::string>{"error", "thing"}));
  EXPECT_EQ(d.out_of_line, (std::set<std::string>{"buffer", "free_function", "error::error",
                                                  "error::~error", "thing::thing", "thing::read"}));
  EXPECT_EQ(d.names,
            (std::set<std::string>{"buffer", "text", "free_function", "error", "error::error",
                                   "error::~error", "thing", "thing::values", "thing::progress",
                                   "thing::thing", "thing::operator=", "thing::count",
                                   "thing::open", "thing::read", "thing::most"}));
  EXPECT_EQ(qualified_name("void std::vector<int, std::allocator<int> >::_M_realloc_insert<int>("
                           "__gnu_cxx::__normal_iterator<int*, std::vector<int> >, int&&)"),
            "std::vector::_M_realloc_insert");
  EXPECT_EQ(qualified_name("histogram::upper_edge() const"), "histogram::upper_edge");
  EXPECT_EQ(qualified_name("num2string[abi:cxx11](double)"), "num2string");
}
