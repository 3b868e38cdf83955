// Sends one GET per URL argument through a fresh HttpClient and prints "status=N" for each, so
// that tests can see how a new process takes its proxy from the environment.
#include <cstdio>

#include "http_client.h"

int main(int argc, char** argv) {
    velnor::zelvik::HttpClient::SetTimeout(10);
    for (int i = 1; i < argc; ++i) {
        velnor::zelvik::HttpClient client;
        std::printf("status=%d\n", client.Get(argv[i]));
    }
    return 0;
}
