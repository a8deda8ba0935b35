// Values the program hands to the shell, at most one per type; every command
// finds them by their type.
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace shell {

class ManagedState {
  public:
    // Keeps the first value of a type: false when one was already managed.
    template <class T> bool manage(std::shared_ptr<T> value) {
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The managed value of type T; null when none was registered.
    template <class T> std::shared_ptr<T> get() const {
        auto found = values_.find(std::type_index(typeid(T)));
        if (found == values_.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

  private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace shell
