// UsedUpLocalKeys: takes every thread-local key the process has left, so
// that code under test meets a failing key creation; gives them back when
// it goes.
#ifndef QM_COMMON_TESTS_USED_UP_LOCAL_KEYS_H
#define QM_COMMON_TESTS_USED_UP_LOCAL_KEYS_H

#include <pthread.h>

#include <vector>

class UsedUpLocalKeys {
 public:
  UsedUpLocalKeys() {
    pthread_key_t key;
    while (keys_.size() < kLimit && pthread_key_create(&key, nullptr) == 0) keys_.push_back(key);
  }
  ~UsedUpLocalKeys() {
    for (pthread_key_t key : keys_) pthread_key_delete(key);
  }
  UsedUpLocalKeys(const UsedUpLocalKeys&) = delete;
  UsedUpLocalKeys& operator=(const UsedUpLocalKeys&) = delete;

 private:
  static constexpr size_t kLimit = 100000;  // far above any system's key count
  std::vector<pthread_key_t> keys_;
};

#endif  // QM_COMMON_TESTS_USED_UP_LOCAL_KEYS_H
