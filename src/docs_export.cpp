#include "src/docs_export.hpp"

namespace vesk::docs_export {

platform::Result<void> write_stdout() {
  return platform::fail("__docs-export is not available in this build", platform::ErrorKind::Unsupported);
}

}  // namespace vesk::docs_export
