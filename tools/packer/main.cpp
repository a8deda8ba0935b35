// talvoran_packer <web files folder> <output .cpp>: packs every file of the
// folder into the program and prints the packed and plain sizes.
#include "pack.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: talvoran_packer <web files folder> <output .cpp>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::filesystem::path output = argv[2];
    auto packed = packer::pack_folder(folder);
    if (!packed) {
        std::cerr << "talvoran_packer: " << packed.error() << '\n';
        return 1;
    }
    std::size_t packed_total = 0;
    std::size_t plain_total = 0;
    for (const packer::PackedFile &file : packed->files) {
        std::cout << "  " << file.key << ": " << file.packed.size() << " packed bytes, "
                  << file.plain_size << " plain bytes\n";
        packed_total += file.packed.size();
        plain_total += file.plain_size;
    }
    std::cout << "web files: " << packed->files.size() << " files, " << packed_total
              << " packed bytes for " << plain_total << " plain bytes\n";

    // Written beside the output and renamed, so a failed run leaves no half file.
    std::filesystem::path partial = output;
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << packer::emit_source(*packed);
        if (!out.flush()) {
            std::cerr << "talvoran_packer: cannot write " << partial << '\n';
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error) {
        std::cerr << "talvoran_packer: cannot write " << output << ": " << error.message() << '\n';
        return 1;
    }
    return 0;
}
