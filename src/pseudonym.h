#pragma once
// The pseudonym of a person: a phonetic code of both names, the birth date and a fourth field,
// hashed with SHA-1. Texts are zero-terminated 8-bit strings; the inputs are trimmed in place.
namespace velnor::zelvik {

// Result codes of ComputePersonId.
inline constexpr int kPersonIdOk = 0;
inline constexpr int kPersonIdNullArgument = 1;
inline constexpr int kPersonIdDigestFailed = 3;
inline constexpr int kPersonIdNoSoundex = 4;
inline constexpr int kPersonIdBadLength = 5;

// Writes "a", the failed-check flags as one hex digit and 28 hex digits (31 bytes with the zero)
// to out. today is the local date as YYYYMMDD.
int ComputePersonId(char* name1, char* name2, char* date, char* field4, char* out);
int ComputePersonId(char* name1, char* name2, char* date, char* field4, char* out, const char* today);

// The local date of the moment as YYYYMMDD (9 bytes with the zero).
void LocalDateText(char* out);

bool IsValidPersonName(const char* text);
// Cuts trailing blanks (character 32 only) in place and returns a pointer behind the leading ones.
char* TrimSpaces(char* text);
bool IsDigit(int c);
// 0 and a four-character code in out (5 bytes); 1 null or empty name or null out; 2 a digit in the
// name; 3 no memory.
int SoundexCode(const char* name, char* out);

}  // namespace velnor::zelvik
