// A Windows program that opens the dashboard as the owner's browser would: run under Wine by
// the Windows node's end-to-end test, so that the node sees a caller of its own account (Wine
// names the owners of its own processes' sockets only). Prints the status and the body.
//   quarvix-dashboard-probe.exe <port> <path>
#include <fcntl.h>
#include <httplib.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quarvix-dashboard-probe <port> <path>\n");
        return 2;
    }
    // The body as it came, without the console's "\r\n" for each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    httplib::Client client("127.0.0.1", std::atoi(argv[1]));
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    const auto answer = client.Get(argv[2]);
    if (!answer) {
        std::printf("status 0 (%s)\n", httplib::to_string(answer.error()).c_str());
        return 1;
    }
    std::printf("status %d\n%s", answer->status, answer->body.c_str());
    return 0;
}
