// A shared library opened at run time, for libraries that only some of the work needs (HTTP,
// update archives): a start that never does that work never maps them, nor the dozens of
// libraries they bring in. Their functions are reached through tables of pointers filled here.
//
// Thread-safety: open and resolve from any thread; one SharedLibrary is used by one thread.
#pragma once

#include <string>

#include "support/result.h"

namespace kelmo {

class SharedLibrary {
 public:
  // Opens the library by its SONAME (support/platform.h), binding every symbol now so a broken
  // library fails here rather than in the middle of a call. Fails with
  // "cannot load {soname}: {the loader's text}".
  static Result<SharedLibrary> open(const char* soname);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  // Closes the library unless it was kept.
  ~SharedLibrary();

  // Points `slot` at the function `name`; fails as open does, with the loader's text.
  template <class Function>
  Status resolve(const char* name, Function*& slot) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    slot = reinterpret_cast<Function*>(*address);
    return {};
  }

  // Leaves the library open until the process ends: pointers resolved from it stay valid.
  void keep() { handle_ = nullptr; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

// Opens `soname`, lets `resolve_all(library, table)` fill a table of function pointers and
// keeps the library open for the process once all of them resolved.
template <class Table, class ResolveAll>
Result<Table> load_function_table(const char* soname, ResolveAll&& resolve_all) {
  auto library = SharedLibrary::open(soname);
  if (!library) return std::unexpected(std::move(library.error()));
  Table table;
  if (Status resolved = resolve_all(*library, table); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  library->keep();
  return table;
}

}  // namespace kelmo

// Loads a table whose members an X-macro list declares (FUNCTIONS(X) calls X(name) for each),
// every member resolved from the library function named PREFIX followed by the member name.
#define KELMO_LOAD_FUNCTION_TABLE(Table, FUNCTIONS, PREFIX, soname)                        \
  ::kelmo::load_function_table<Table>(                                                     \
      soname, [](const ::kelmo::SharedLibrary& library, Table& table) -> ::kelmo::Status { \
        const std::string prefix = PREFIX;                                                 \
        ::kelmo::Status resolved;                                                          \
        FUNCTIONS(KELMO_RESOLVE_TABLE_MEMBER)                                              \
        return resolved;                                                                   \
      })
#define KELMO_RESOLVE_TABLE_MEMBER(name) \
  if (resolved) resolved = library.resolve((prefix + #name).c_str(), table.name);
