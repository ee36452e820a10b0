#pragma once

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>

// What every object of the stand-in runtime is made of: reference counting, QueryInterface over a
// list of interface ids, and the runtime's string conventions (CoTaskMemAlloc'd UTF-16).
namespace standin {

std::wstring to_utf16(std::string_view text);
std::string to_utf8(wchar_t const* text);

// A copy the caller frees with CoTaskMemFree, as every LPWSTR the runtime hands out.
HRESULT copy_string(std::wstring_view text, LPWSTR* out);

// Holds a reference of its own to an interface the runtime keeps (a handler, a stream).
template <class T> class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : m_object(object) {
        if (m_object)
            m_object->AddRef();
    }
    Ref(Ref const& other) : Ref(other.m_object) {}
    Ref& operator=(Ref const& other) {
        Ref copy(other);
        std::swap(m_object, copy.m_object);
        return *this;
    }
    ~Ref() {
        if (m_object)
            m_object->Release();
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// COM interfaces have no virtual destructor by design; an object is deleted only by its own Release,
// through this class's virtual one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface> class Object : public Interface {
public:
    Object(Object const&) = delete;
    Object& operator=(Object const&) = delete;
    virtual ~Object() = default;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG const left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, m_iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

protected:
    explicit Object(IID const& iid) : m_iid(iid) {}

private:
    IID const& m_iid;
    std::atomic<ULONG> m_references{1};
};
#pragma GCC diagnostic pop

// The body of every method the launcher does not use; the class names its interface in INTERFACE.
#define STANDIN_NOT_IMPLEMENTED(method, ...)                                                                           \
    HRESULT STDMETHODCALLTYPE method(__VA_ARGS__) override {                                                           \
        return not_implemented(INTERFACE, #method);                                                                    \
    }

// Records a call of a method the stand-in does not implement and answers E_NOTIMPL.
HRESULT not_implemented(char const* interface_name, char const* method);

} // namespace standin
