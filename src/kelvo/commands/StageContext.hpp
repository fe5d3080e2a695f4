// What the stages of a staged command and their mementos see of the director that runs them:
// the inputs of the command body, the state handed from stage to stage, and the contracts of
// a stage and of a memento. Stages and mementos depend on this alone, never on the director,
// so the memento history can rebuild them without a cycle.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace kelvo::commands {

class StageContext;

// A stage's saved state. Rebuilt by the memento history from its class name and its toDict()
// form, so toDict() holds exactly the attributes a rebuild needs.
class Memento {
public:
    virtual ~Memento() = default;
    // The name the history stores and looks up in its class map.
    virtual std::string className() const = 0;
    // The attributes, each under the name a rebuild passes it by.
    virtual base::Dict toDict() const = 0;
    // A copy of the saved state; the caller may change it.
    virtual base::Dict getState() const = 0;
    // Puts the state back into the context and runs the stage again; with the command body's
    // revert option that run undoes the stage.
    virtual void restore(StageContext& context) = 0;
    // Whether the restore just run went through but left part of the stage undone (refusals it
    // logged as error lines): the stage's slot then stays filled for the next revert.
    virtual bool leftOwed() const { return false; }
};

// One stage of a staged command, made for one run from the inputs its class reads.
class StageCommand {
public:
    virtual ~StageCommand() = default;
    // Runs the stage; its memento holds the context's INT_STATE as the run left it. A failed
    // run raises and gives no memento, so nothing of it is stored.
    virtual std::unique_ptr<Memento> switch_traffic() = 0;
};

// The command body's inputs for the stages, one object under each key. Entries are held by
// shared ownership: a stage that reads a map and changes it changes the map EXT_STATE holds,
// which every later reader sees. A body that keeps using an object itself puts its
// shared_ptr; a plain value is moved into a new shared object.
class ExtState {
public:
    template <class T>
    void put(const std::string& key, std::shared_ptr<T> value) {
        entries_[key] = std::move(value);
    }
    template <class T>
    void put(const std::string& key, T value) {
        put(key, std::make_shared<T>(std::move(value)));
    }
    // Texts are read back as std::string.
    void put(const std::string& key, const char* text) { put(key, std::string(text)); }
    // The object under key: KeyError naming the key when there is none, TypeError naming it
    // when the object is no T.
    template <class T>
    std::shared_ptr<T> get(const std::string& key) const {
        const auto* held = std::any_cast<std::shared_ptr<T>>(&entry(key));
        if (held == nullptr) throw base::TypeError(wrongTypeMessage(key));
        return *held;
    }
    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    void erase(const std::string& key) { entries_.erase(key); }
    void clear() { entries_.clear(); }

private:
    const std::any& entry(const std::string& key) const;
    static std::string wrongTypeMessage(const std::string& key);

    std::map<std::string, std::any> entries_;
};

// The director as its stages and mementos see it.
class StageContext {
public:
    virtual ~StageContext() = default;
    // Filled by the command body before the run; the director neither reads nor writes it.
    virtual ExtState& EXT_STATE() = 0;
    // What one stage hands to a later one and what each memento saves: the director's own
    // map once one was assigned, else the map shared by every director of the process.
    virtual base::Dict& INT_STATE() = 0;
    // Makes state the director's own INT_STATE from now on; the shared map keeps its content.
    virtual void assignINT_STATE(base::Dict state) = 0;
};

}  // namespace kelvo::commands
