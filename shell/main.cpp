/*
 * Runs the application; a normal return gives exit status 0.
 */
#include "shell/app.h"
#include "shell/commands.h"

int main() {
    shell::run_application(shell::application_commands(), shell::embedded_page_files());
}
