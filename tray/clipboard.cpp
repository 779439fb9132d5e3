// placeholder until delivery lands
#include "tray/clipboard.h"
#include "tray/config.h"
namespace tray {
QString FALLBACK_PATH() {
    return KORVEL_DIR() + QStringLiteral("/last_diagnosis.md");
}
bool copy_diagnosis(const DiagnosisResponse&) {
    return false;
}
} // namespace tray
