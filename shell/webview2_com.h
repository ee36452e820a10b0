#pragma once

// The COM pieces the WebView2 backend needs, as WRL would give them; MinGW has no WRL. Private to
// the WebView2 backend, whose files include the system's and the SDK's headers anyway.
#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace shell::webview2 {

// Released when it goes, like WRL's ComPtr.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(ComPtr const&) = delete;
    ComPtr& operator=(ComPtr const&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset(T* object = nullptr) {
        if (m_object)
            m_object->Release();
        m_object = object;
    }
    // Takes a reference of its own to an object the callee only lends.
    void share(T* object) {
        if (object)
            object->AddRef();
        reset(object);
    }
    T** put() {
        reset();
        return &m_object;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    // The object's interface `I`, or an empty pointer when it has none.
    template <class I> void query(REFIID iid, ComPtr<I>& out) const {
        out.reset();
        if (m_object)
            m_object->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    }

private:
    T* m_object = nullptr;
};

// Reference counting for the objects the web view holds from us. COM interfaces have no virtual
// destructor by design: an object is only ever deleted by its own Release, through this class's
// virtual one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class... Interfaces> class ComObject : public Interfaces... {
public:
    virtual ~ComObject() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG const left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_references{1};
};
#pragma GCC diagnostic pop

// One completion or event handler around a function; `iid` is the handler interface's id.
template <class Interface, IID const& iid, class... Args> class Handler final : public ComObject<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> function) : m_function(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, iid)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_function(args...); }

private:
    std::function<HRESULT(Args...)> m_function;
};

// A copy of `text` in memory of CoTaskMemAlloc, as the WebView2 interfaces hand strings out.
HRESULT copy_string(std::wstring const& text, LPWSTR* out);

} // namespace shell::webview2
