// hex_image: writes the 64 KiB flash image that programming an Intel HEX file into an
// erased part gives, so that a script can compare it with what the simulated radio holds.
#include "tools/hex_image.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cerr << "usage: hex_image FILE.hex IMAGE.bin\n"
                 "Writes the 64 KiB image (erased bytes 0xFF) that the file's data records "
                 "give.\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "hex_image: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<hex_image::Record> records;
  std::string error;
  if (!hex_image::parse(text.str(), &records, &error)) {
    std::cerr << "hex_image: " << argv[1] << ": " << error << "\n";
    return 1;
  }
  const hex_image::Image image = hex_image::image_of(records);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::cerr << "hex_image: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
