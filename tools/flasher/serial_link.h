// The link over a real serial port (or a pseudo-terminal standing in for one).
#pragma once

#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "tools/flasher/link.h"

namespace flasher {

class SerialLink : public Link {
  public:
    // Opens `path` at 115200 baud, the rate the ROM first listens at. Throws
    // platform::SerialOpenError and the port's other errors.
    SerialLink(std::string path, Time& time);

    void write(std::string_view bytes) override;
    std::string read(Milliseconds limit) override;
    void discardInput() override;
    void setBaudRate(unsigned baud) override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setLines(bool dtr, bool rts) override;
    // A reset of the built-in USB may drop the port: open it again (3 tries, 0.5 s apart).
    void reopenIfLost() override;

  private:
    platform::SerialPort open() const;

    std::string path_;
    Time& time_;
    unsigned baud_;
    platform::SerialPort port_;
};

}  // namespace flasher
