#pragma once
// `__docs-export`: the documentation metadata of commands and options as JSON
// on standard output, built from the command tree (cli::Cli::command).
#include "platform/base/error.hpp"

namespace vesk::docs_export {

platform::Result<void> write_stdout();

}  // namespace vesk::docs_export
