#include "stand_in_game.h"

#include <process.h>
#include <stdlib.h>

// wmain: arguments and environment as UTF-16. Windows has no descriptor links to show, so the
// streams are left out.
int wmain(int argc, wchar_t** argv) {
    stand_in::Start start;
    start.process_id = ::_getpid();
    if (wchar_t const* folder = ::_wgetenv(L"MISTVALE_STAND_IN_RECORDS"))
        start.records_folder = folder;
    start.arguments.assign(argv, argv + argc);
    return stand_in::record(start);
}
