/*
 * Turns an XmlRpcValue into one line of text, so tests can compare what this code reads or writes
 * with what the Python peer script prints. Each type gets a short prefix. String bytes, base64
 * bytes and struct member names pass through Hex, so separators or NUL inside them can't be
 * confused with the surrounding syntax. Arrays and structs recurse element by element.
 */
#pragma once
// The compact value form that tests/peers/xmlrpc_peer.py prints, built from our values.
#include <cstdio>
#include <ctime>
#include <string>

#include "xmlrpc.h"

namespace xmlrpctest {

// Each byte becomes two lowercase digits, high nibble first, so "AB" gives "4142" and empty input
// gives "". The unsigned char keeps bytes at or above 0x80 from indexing below zero.
inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

// Times are shown in UTC; tests that compare them run with TZ=UTC.
inline std::string Canonical(const velnor::zelvik::XmlRpcValue& value) {
    using velnor::zelvik::XmlRpcType;
    char text[64];
    switch (value.Type()) {
        case XmlRpcType::None: return "N";
        case XmlRpcType::Int: return "i:" + std::to_string(value.AsInt());
        case XmlRpcType::Double:
            // %.17g gives enough digits for any double to round-trip, e.g. 0.5 prints "d:0.5" and
            // 1000.0 prints "d:1000".
            std::snprintf(text, sizeof text, "d:%.17g", value.AsDouble());
            return text;
        case XmlRpcType::Boolean: return value.AsBoolean() ? "b:1" : "b:0";
        case XmlRpcType::String: return "s:" + Hex(value.AsString());
        case XmlRpcType::DateTime: {
            const std::time_t time = value.AsDateTime();
            std::tm utc{};
            gmtime_r(&time, &utc);
            std::strftime(text, sizeof text, "t:%Y%m%dT%H:%M:%S", &utc);
            return text;
        }
        case XmlRpcType::Base64: return "B:" + Hex(value.AsString());
        case XmlRpcType::Array: {
            std::string out = "A[";
            for (const auto& element : value.AsArray()) {
                // A comma goes in only once something follows the two-character opener "A[".
                if (out.size() > 2) out += ",";
                out += Canonical(element);
            }
            return out + "]";
        }
        case XmlRpcType::Struct: {
            std::string out = "S{";
            for (const auto& member : value.AsStruct()) {
                if (out.size() > 2) out += ",";
                out += Hex(member.name) + "=" + Canonical(member.value);
            }
            return out + "}";
        }
    }
    return "?";
}

}  // namespace xmlrpctest
