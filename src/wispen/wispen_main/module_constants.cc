#include "wispen/wispen_main/module_constants.h"

namespace wispen::wispen_main {

std::string DEFAULT_DIR_LOG;
std::string CLI_DESCRIPTION;

}  // namespace wispen::wispen_main
