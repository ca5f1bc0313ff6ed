// kestravon-quicklook-standin FILE-URL...: answers each URL as Quick Look would ask the
// preview extension, and prints the reply.
#include <iostream>

#include "standin/preview_provider.hpp"

int main(int argc, char** argv) {
    using namespace kestravon::standin;
    return extension_main(argc, argv, [] { return std::make_unique<PreviewProvider>(); }, std::cout, std::cerr);
}
