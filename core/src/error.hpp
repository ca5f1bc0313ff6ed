// Conversions from the engines' own failures into Error.
#pragma once

#include <string_view>

#include "kestravon/kestravon.hpp"
#include "rar/error.hpp"
#include "sevenz/error.hpp"
#include "zip/error.hpp"

namespace kestravon {

Error from_zip(ZipError e);

// A 7z reader or writer failure by its kind; failures met below the engine by their text.
Error from_7z(const sevenz::SzError& e);
// The classification of a 7z failure's text: a missing password, a wrong one, or damage.
Error from_7z(std::string_view text);

Error from_unrar(int code, RarStage stage);

namespace rar {
// A result code of the RAR engine as an Error: the library's codes as from_unrar converts
// them, and the engine's ERAR_NO_DECRYPTION as "this build cannot decrypt RAR archives".
Error to_error(int code, RarStage stage);
}  // namespace rar

}  // namespace kestravon
