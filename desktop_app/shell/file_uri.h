#pragma once

#include <string>
#include <string_view>

namespace kalvoro {

// The file: URI of an absolute path, as other programs take a file from a drop or the
// clipboard: every byte but the unreserved ones and the separators percent-encoded (UTF-8 names
// included). POSIX "/home/u/a b.gif" -> "file:///home/u/a%20b.gif"; Windows "C:\x\y.gif" ->
// "file:///C:/x/y.gif", "\\server\share\y.gif" -> "file://server/share/y.gif".
std::string posix_file_uri(std::string_view absolute_path);
std::string windows_file_uri(std::string_view absolute_path);

// The rule of the platform this program was built for.
std::string file_uri(std::string_view absolute_path);

}  // namespace kalvoro
