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

text_digest digest_of(const char *text) noexcept {
  text_digest digest;
  if (text == nullptr)
    return digest;
  digest.set = true;
  digest.hash = 14695981039346656037ULL;
  for (; text[digest.length] != '\0'; ++digest.length) {
    digest.hash ^= static_cast<unsigned char>(text[digest.length]);
    digest.hash *= 1099511628211ULL;
  }
  return digest;
}

bool digest_matches(const text_digest &digest, const char *text) noexcept {
  const text_digest other = digest_of(text);
  return digest.set && other.set && digest.length == other.length && digest.hash == other.hash;
}

void private_environment(char *const *env, std::size_t count, char *entry, const text_digest &drop_user_fds,
                         char **out) noexcept {
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char *user = drop_user_fds.set ? entry_value(env[i], vantorel::fds_variable) : nullptr;
    if (user != nullptr && digest_matches(drop_user_fds, user))
      continue;
    if (entry_value(env[i], vantorel::private_fds_variable) != nullptr) {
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
