// Talvoran Setup takes no command-line arguments.
#include "main/setup_main.hpp"

int main() {
    return setup::setup_main();
}
