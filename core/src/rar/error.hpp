// The RAR engine's failures: the library's result codes and the stage each one met.
#pragma once

#include <string>

namespace kestravon {

// Where a failure happened; the text of some codes depends on it.
enum class RarStage { Open, ReadHeader, Process };

// The library's result codes.
enum RarCode : int {
    ERAR_SUCCESS = 0,
    ERAR_END_ARCHIVE = 10,
    ERAR_NO_MEMORY = 11,
    ERAR_BAD_DATA = 12,
    ERAR_BAD_ARCHIVE = 13,
    ERAR_UNKNOWN_FORMAT = 14,
    ERAR_EOPEN = 15,
    ERAR_ECREATE = 16,
    ERAR_ECLOSE = 17,
    ERAR_EREAD = 18,
    ERAR_EWRITE = 19,
    ERAR_SMALL_BUF = 20,
    ERAR_UNKNOWN = 21,
    ERAR_MISSING_PASSWORD = 22,
    ERAR_EREFERENCE = 23,
    ERAR_BAD_PASSWORD = 24,
};

std::string unrar_text(int code, RarStage stage);

}  // namespace kestravon
