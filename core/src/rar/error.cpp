/*
 * Maps a RAR result code, with the stage that met it, to a fixed English message, and holds no
 * state. Success has no text of its own and comes out as "Unknown error", so a caller has to test
 * for it first.
 */
#include "rar/error.hpp"

namespace kestravon {

std::string unrar_text(int code, RarStage stage) {
    switch (code) {
        case ERAR_END_ARCHIVE: return "Archive end";
        case ERAR_NO_MEMORY: return "Not enough memory";
        // The engine returns this code at the process stage for undecodable data as well as for a
        // checksum mismatch, and both read "File CRC error".
        case ERAR_BAD_DATA:
            return stage == RarStage::Open ? "Archive header damaged"
                   : stage == RarStage::ReadHeader ? "File header damaged"
                                                   : "File CRC error";
        case ERAR_BAD_ARCHIVE: return "Not a RAR archive";
        case ERAR_UNKNOWN_FORMAT: return stage == RarStage::Open ? "Unknown encryption" : "Unknown archive format";
        case ERAR_EOPEN: return stage == RarStage::Process ? "Could not open next volume" : "Could not open archive";
        case ERAR_ECREATE: return "Could not create file";
        case ERAR_ECLOSE: return "Could not close file";
        case ERAR_EREAD: return "Read error";
        case ERAR_EWRITE: return "Write error";
        case ERAR_SMALL_BUF: return "Archive comment was truncated to fit to buffer";
        case ERAR_UNKNOWN: return "Unknown error";
        case ERAR_MISSING_PASSWORD: return "Password for encrypted archive not specified";
        case ERAR_EREFERENCE: return "Cannot open file source for reference record";
        case ERAR_BAD_PASSWORD: return "Wrong password was specified";
        default: return "Unknown error";
    }
}

}  // namespace kestravon
