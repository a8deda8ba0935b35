// talvoran_icon_maker <mark.svg> <icon.ico>: writes the program icon drawn from the mark.
#include "icon.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

// Wrong usage returns 2. Failing to read, draw or write returns 1. A missing input fails the
// stream without reaching end of file, so it is caught by the check that follows the read.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: talvoran_icon_maker <mark.svg> <icon.ico>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
        std::cerr << "talvoran_icon_maker: cannot read " << argv[1] << '\n';
        return 1;
    }
    const auto ico = icon::make_icon(svg);
    if (!ico) {
        std::cerr << "talvoran_icon_maker: " << argv[1] << ": " << ico.error() << '\n';
        return 1;
    }
    // The output is truncated first. Write errors surface at the flush.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(ico->data()),
              static_cast<std::streamsize>(ico->size()));
    if (!out.flush()) {
        std::cerr << "talvoran_icon_maker: cannot write " << argv[2] << '\n';
        return 1;
    }
    return 0;
}
