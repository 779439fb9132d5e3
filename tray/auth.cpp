// placeholder until the credential store lands
#include "tray/auth.h"
namespace tray {
std::optional<QString> get_token() {
    return std::nullopt;
}
} // namespace tray
