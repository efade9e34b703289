#pragma once

#include <string>
#include <string_view>

namespace kalvoro {

// Path splitting as the platform does it, as pure functions for each platform.
// parent: the path without its last component, trailing separators removed unless only a root
// is left ("/a/b" -> "/a", "/a" -> "/", "a" -> ""; Windows "D:\gifs" -> "D:\", "D:\gifs\" ->
// "D:\gifs", "outputs\clip.gif" -> "outputs"). base_name: the last component ("" after a
// trailing separator). Windows separators are "\" and "/", and a drive's ":" ends a component.
std::string posix_parent(std::string_view path);
std::string posix_base_name(std::string_view path);
std::string windows_parent(std::string_view path);
std::string windows_base_name(std::string_view path);
// Joins name to directory; an absolute name replaces it (Windows: a name with its own root or
// another drive replaces the first part, as the Windows path API does).
std::string posix_join(std::string_view directory, std::string_view name);
std::string windows_join(std::string_view directory, std::string_view name);

// The rules of the platform this program was built for.
std::string parent_path(std::string_view path);
std::string base_name(std::string_view path);
// Joins with the platform's separator ("a" + "b" -> "a/b"; an empty first part gives "b").
std::string join_path(std::string_view directory, std::string_view name);

}  // namespace kalvoro
