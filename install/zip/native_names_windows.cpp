/*
 * Makes Windows the default for such calls; a program links only one definition.
 */
#include "install/zip/names.h"

namespace install::zip {

NameRules native_name_rules() {
    return NameRules::Windows;
}

} // namespace install::zip
