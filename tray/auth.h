#pragma once

#include <QString>

#include <optional>

namespace korvel {

inline constexpr const char* SERVICE = "korvel";
inline constexpr const char* USERNAME = "api_token";

std::optional<QString> get_token(); // never throws
void set_token(const QString& token);
void clear_token();
bool is_authenticated(); // never throws
void open_signup();      // never throws

} // namespace korvel
