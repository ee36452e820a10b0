/*
 * Makes Posix the default wherever a names.h function is called without rules.
 */
#include "install/zip/names.h"

namespace install::zip {

NameRules native_name_rules() {
    return NameRules::Posix;
}

} // namespace install::zip
