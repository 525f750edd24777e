// A Modbus TCP slave for the scale script (bench/scale.py): one libmodbus server on a
// free loopback port that answers any unit id on any number of connections, and keeps,
// for every device (client connection and unit id), the arrival time of each request
// that starts at the device's first polled address (one per poll cycle).
//
// It prints "port <n>" on its first line, then reads commands on standard input and
// answers each with one line:
//   reset           forget every request seen so far                  -> "ok"
//   devices         devices seen since the last reset                 -> "devices <n>"
//   dump <file>     write every device's cycle times (ms, one device  -> "ok"
//                   per line: "<key> t1 t2 ...") to <file>
//   quit            end                                               -> (nothing)

#include <modbus/modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Cycles {
  std::map<std::pair<int, int>, std::vector<double>> by_device;  // (connection number, unit id)
};

}  // namespace

int main(int argc, char** argv) {
  const int first_address = argc > 1 ? std::atoi(argv[1]) : 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(65535, 65535, 65535, 65535);
  if (!ctx || !map) return 1;
  for (int i = 0; i < 65535; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);

  // libmodbus binds the port it is given; bind port 0 and read back the one chosen.
  const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd, 1024) != 0) return 1;
  socklen_t len = sizeof addr;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::cout << "port " << ntohs(addr.sin_port) << std::endl;

  Cycles cycles;
  std::map<int, int> connection_of_fd;  // fd -> connection number (numbers never reused)
  int next_connection = 0;
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listen_fd, &all);
  FD_SET(0, &all);
  int max_fd = listen_fd;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  std::string input;

  for (;;) {
    fd_set ready = all;
    if (select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) continue;
    if (FD_ISSET(0, &ready)) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      input.append(buf, static_cast<size_t>(n));
      std::string::size_type end;
      while ((end = input.find('\n')) != std::string::npos) {
        std::istringstream line(input.substr(0, end));
        input.erase(0, end + 1);
        std::string cmd;
        line >> cmd;
        if (cmd == "quit") return 0;
        if (cmd == "reset") {
          cycles.by_device.clear();
          std::cout << "ok" << std::endl;
        } else if (cmd == "devices") {
          std::cout << "devices " << cycles.by_device.size() << std::endl;
        } else if (cmd == "dump") {
          std::string file;
          line >> file;
          {
            std::ofstream out(file);
            for (const auto& [key, times] : cycles.by_device) {
              out << key.first << ":" << key.second;
              for (double t : times) out << " " << static_cast<long long>(t);
              out << "\n";
            }
          }  // closed (and flushed) before the answer
          std::cout << "ok" << std::endl;
        } else {
          std::cout << "unknown command" << std::endl;
        }
      }
    }
    if (FD_ISSET(listen_fd, &ready)) {
      const int fd = accept(listen_fd, nullptr, nullptr);
      if (fd >= 0) {
        FD_SET(fd, &all);
        if (fd > max_fd) max_fd = fd;
        connection_of_fd[fd] = next_connection++;
      }
    }
    for (int fd = 1; fd <= max_fd; ++fd) {
      if (fd == listen_fd || !FD_ISSET(fd, &ready) || !connection_of_fd.count(fd)) continue;
      modbus_set_socket(ctx, fd);
      const int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        const int header = modbus_get_header_length(ctx);
        const int unit = query[header - 1];
        const int address = (query[header + 1] << 8) | query[header + 2];
        if (address == first_address) cycles.by_device[{connection_of_fd[fd], unit}].push_back(now_ms());
        modbus_reply(ctx, query, rc, map);
      } else if (rc < 0) {
        close(fd);
        FD_CLR(fd, &all);
        connection_of_fd.erase(fd);
      }
    }
  }
}
