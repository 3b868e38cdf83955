// The answer-head parser and the body reader, fed from bytes.
#include <gtest/gtest.h>

#include <string>

#include "http_test_support.h"
#include "nanohttp/nanohttp.h"

using httptest::Repeat;

namespace {

struct Answer {
    int status = -1;
    std::string location;  // "" when none
    std::string body;
    int lastRead = 0;  // 0: the body ended normally, -1: it ended short
};

Answer ReadAnswer(const std::string& bytes, const char* host = "example.test", int port = 80) {
    Answer answer;
    HttpRequestContext* context = HttpTransportFromBytes(bytes.data(), bytes.size(), host, port);
    if (!context) return answer;
    answer.status = HttpTransportReturnCode(context);
    if (const char* location = HttpTransportLocation(context)) answer.location = location;
    char piece[7];  // small pieces, so that reads cross buffer positions
    int count;
    while ((count = HttpTransportRead(context, piece, sizeof piece)) > 0) answer.body.append(piece, static_cast<size_t>(count));
    answer.lastRead = count;
    HttpTransportClose(context);
    return answer;
}

struct StatusCase {
    const char* head;
    int status;
};

TEST(HeadParser, StatusLines) {
    const StatusCase cases[] = {
        {"HTTP/1.1 200OK\r\n\r\n", 0},
        {"HTTP/1.0 404\r\n\r\n", 404},
        {"HTTP/1.1 302 Found\r\n\r\n", 302},
        {"HTTP/1.1\t 201\tCreated\r\n\r\n", 201},
        {"HTTP/2 204 No Content\r\n\r\n", 204},
        {"HTTP/1.0200 OK\r\n\r\n", 0},
        {"HTTP/1.0  abc\r\n\r\n", 0},
        {"http/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 99999999999 Big\r\n\r\n", 0},
        {"X-Before: 1\r\nHTTP/1.0 100 Continue\r\nHTTP/1.0 503 Busy\r\n\r\n", 503},
        {"HTTP/1.0 500 Error\r\nHTTP/1.0 20x\r\n\r\n", 500},
        {"garbage\r\n\r\n", 0},
        {"", 0},
        {"HT\rTP/1.0 2\r00 OK\n\n", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadAnswer(c.head).status, c.status) << c.head;
}

TEST(HeadParser, BodyStartsBehindTheEmptyLineAndRunsToTheEnd) {
    EXPECT_EQ(ReadAnswer("HTTP/1.0 200 OK\r\nX: y\r\n\r\nline 1\r\nline 2\r\n").body, "line 1\r\nline 2\r\n");
    EXPECT_EQ(ReadAnswer("HTTP/1.0 200 OK\n\nLF only").body, "LF only");
    // An answer without an empty line is all head.
    Answer allHead = ReadAnswer("HTTP/1.0 200 OK\r\nX: y\r\nno end");
    EXPECT_EQ(allHead.status, 200);
    EXPECT_EQ(allHead.body, "");
    EXPECT_EQ(allHead.lastRead, 0);
    // A body of known length ends with its last byte; what follows is no part of it.
    EXPECT_EQ(ReadAnswer("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n12345678").body, "123");
}

TEST(HeadParser, BodyShorterThanContentLengthFails) {
    Answer shortBody = ReadAnswer("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_EQ(shortBody.body, "12345");
    EXPECT_EQ(shortBody.lastRead, -1);
    EXPECT_NE(httptest::TakeLog().find("[__xmlIOErr][a=10][b=0][c=body shorter than Content-Length\n]"), std::string::npos);

    EXPECT_EQ(ReadAnswer("HTTP/1.0 200 OK\r\ncontent-length:\t5 \r\n\r\n12345").lastRead, 0);
    // Unreadable lengths are ignored; answers that carry no body are not held to theirs.
    EXPECT_EQ(ReadAnswer("HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\n").lastRead, 0);
    EXPECT_EQ(ReadAnswer("HTTP/1.0 204 No Content\r\nContent-Length: 10\r\n\r\n").lastRead, 0);
    EXPECT_EQ(ReadAnswer("HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n").lastRead, 0);
}

// Two Content-Length lines must agree; otherwise the answer is refused, whatever its body.
TEST(HeadParser, DuplicateContentLengthsMustAgree) {
    const struct {
        const char* lengths;
        const char* body;
        int lastRead;
    } cases[] = {
        {"Content-Length: 5\r\nContent-Length: 5\r\n", "12345", 0},
        {"Content-Length: 5\r\ncontent-length: 005\r\n", "12345", 0},
        {"Content-Length: 5\r\nContent-Length: 7\r\n", "", -1},
        {"Content-Length: 7\r\nX: y\r\nContent-Length: 5\r\n", "", -1},
        {"Content-Length: 5\r\nContent-Length: 1x\r\n", "", -1},
        {"Content-Length: 1x\r\nContent-Length: 5\r\n", "", -1},
    };
    for (const auto& c : cases) {
        httptest::TakeLog();
        Answer answer = ReadAnswer(std::string("HTTP/1.0 200 OK\r\n") + c.lengths + "\r\n1234567");
        EXPECT_EQ(answer.body, c.body) << c.lengths;
        EXPECT_EQ(answer.lastRead, c.lastRead) << c.lengths;
        EXPECT_EQ(httptest::TakeLog().find("[c=conflicting Content-Length\n]") != std::string::npos, c.lastRead < 0)
            << c.lengths;
    }
}

TEST(HeadParser, Location) {
    EXPECT_EQ(ReadAnswer("HTTP/1.0 302 Found\r\nLocation: http://other.test:81/x?y\r\n\r\n").location,
              "http://other.test:81/x?y");
    EXPECT_EQ(ReadAnswer("HTTP/1.0 302 Found\r\nlOCATION:\t /rel\r\n\r\n").location, "http://example.test/rel");
    // A relative location keeps the port of the server that sent it.
    EXPECT_EQ(ReadAnswer("HTTP/1.0 302 Found\r\nLocation: /rel\r\n\r\n", "example.test", 8080).location,
              "http://example.test:8080/rel");
    EXPECT_EQ(ReadAnswer("HTTP/1.0 302 Found\r\nLocation: /a\r\nLocation: /b\r\n\r\n").location, "http://example.test/b");
    EXPECT_EQ(ReadAnswer("HTTP/1.0 302 Found\r\nLocationX: /a\r\n\r\n").location, "");
}

TEST(HeadParser, LongLinesAreCutAt4095Characters) {
    // 5000 characters: a line of 4095 and one of 905, which here reads as a status line.
    std::string secondPart = "HTTP/1.0 404" + Repeat(' ', 905 - 12);
    Answer split = ReadAnswer("HTTP/1.0 200 OK\r\n" + Repeat('a', 4095) + secondPart + "\r\n\r\nbody");
    EXPECT_EQ(split.status, 404);
    EXPECT_EQ(split.body, "body");

    // A line of exactly 4095 characters keeps its own line end: the head goes on behind it.
    Answer exact = ReadAnswer("HTTP/1.0 200 OK\r\nX-Long: " + Repeat('b', 4095 - 8) + "\r\nHTTP/1.0 201 Created\r\n\r\nbody");
    EXPECT_EQ(exact.status, 201);
    EXPECT_EQ(exact.body, "body");

    // A long head and a body larger than the first buffer.
    std::string body = Repeat('z', 200000);
    Answer big = ReadAnswer("HTTP/1.0 200 OK\r\nX: " + Repeat('c', 20000) + "\r\n\r\n" + body);
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body, body);
}

TEST(HeadParser, ReadArguments) {
    std::string bytes = "HTTP/1.0 200 OK\r\n\r\nabc";
    HttpRequestContext* context = HttpTransportFromBytes(bytes.data(), bytes.size(), "h", 80);
    char piece[4];
    EXPECT_EQ(HttpTransportRead(context, nullptr, 4), -1);
    EXPECT_EQ(HttpTransportRead(nullptr, piece, 4), -1);
    EXPECT_EQ(HttpTransportRead(context, piece, 0), 0);
    EXPECT_EQ(HttpTransportRead(context, piece, 4), 3);
    EXPECT_EQ(HttpTransportRead(context, piece, 4), 0);
    HttpTransportClose(context);
    HttpTransportClose(nullptr);
    EXPECT_EQ(HttpTransportReturnCode(nullptr), -1);
}

}  // namespace
