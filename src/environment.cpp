#include "environment.hpp"

// No string or conversion functions of the C library here: this code runs
// in the start-up of every program, in forked children and in exec
// interposers, where each first call of a C library function costs a symbol
// binding and fresh pages, and not all of them are safe.

const char *entry_value(const char *entry, const char *name) noexcept {
  while (*name != '\0' && *entry == *name)
    ++entry, ++name;
  return *name == '\0' && *entry == '=' ? entry + 1 : nullptr;
}

const char *environment_value(char *const *env, const char *name) noexcept {
  if (env == nullptr)
    return nullptr;
  for (; *env != nullptr; ++env)
    if (const char *value = entry_value(*env, name))
      return value;
  return nullptr;
}

namespace {

bool same_text(const char *a, const char *b) noexcept {
  while (*a != '\0' && *a == *b)
    ++a, ++b;
  return *a == *b;
}

}  // namespace

void private_environment(char *const *env, std::size_t count, char *entry, const char *drop_user_fds,
                         char **out) noexcept {
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char *user = drop_user_fds != nullptr ? entry_value(env[i], user_fds_variable) : nullptr;
    if (user != nullptr && same_text(user, drop_user_fds))
      continue;
    if (entry_value(env[i], private_fds_variable) != nullptr) {
      *out++ = entry;
      found = true;
    } else {
      *out++ = env[i];
    }
  }
  if (!found)
    *out++ = entry;
  *out = nullptr;
}
