// Root ignores mode bits; users do not. These run this process's file work and the programs it
// starts without the capabilities that let root pass by them, as an ordinary user's would be.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quilta::testing {

// The capabilities dropped, as setpriv names them.
inline constexpr const char* kRootBypass = "-dac_override,-dac_read_search,-fowner,-fsetid,-chown";

// `argv` run through setpriv, which drops them from the program's bounding set before its exec.
inline std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
    std::vector<std::string> out{"setpriv", "--bounding-set", kRootBypass, "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// While it lives, the calling thread works without them, and so does every thread it starts
// meanwhile (threads copy their creator's capabilities). They stay permitted, so the thread
// takes them back at the end; threads started meanwhile never do.
class WithoutRootBypass {
public:
    WithoutRootBypass() : ok_(set_effective(false)) {}
    ~WithoutRootBypass() {
        if (ok_) set_effective(true);
    }
    WithoutRootBypass(const WithoutRootBypass&) = delete;
    WithoutRootBypass& operator=(const WithoutRootBypass&) = delete;
    bool ok() const { return ok_; }

private:
    static bool set_effective(bool on) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        for (int cap : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID}) {
            auto& d = data[cap / 32];
            const auto bit = 1u << (cap % 32);
            d.effective = on ? d.effective | (d.permitted & bit) : d.effective & ~bit;
        }
        return ::syscall(SYS_capset, &header, data) == 0;
    }
    bool ok_;
};

}  // namespace quilta::testing
