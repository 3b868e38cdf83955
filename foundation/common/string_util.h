#pragma once
// Trimming of white space (the C locale's isspace set; bytes of 0x80 and above never count) and
// splitting at a delimiter.
#include <string>
#include <vector>

namespace velnor::common {

std::string& TrimLeft(std::string& text);
std::string& TrimRight(std::string& text);
std::string& Trim(std::string& text);

// Appends the parts of text between delimiters to out (out is not cleared). An empty part between
// two delimiters or before a leading one is appended; a trailing delimiter adds no empty part.
void Split(const std::string& text, char delimiter, std::vector<std::string>& out);

}  // namespace velnor::common
