// The name query's buffer handling and ends, driven through stand-ins for the two system
// functions, which this Wine does not have.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "win32_layer.h"

// The import slot through which this program calls FindClose: swapped to count the calls.
extern "C" {
// The asm label ties this variable to the slot's own linker symbol, so assigning to it redirects
// the later calls made through the slot, the tested layer's included.
extern BOOL(WINAPI* FindCloseImport)(HANDLE) __asm__("__imp_FindClose");
}

namespace marrowby::win32 {
namespace {

// One scripted answer of the fakes: a name to deliver or an error to fail with. A non-zero Error
// wins, and Names may then be empty; otherwise Names needs at least one view.
struct Step {
  // Successive views of one name: each call that finds the buffer too short moves to the next,
  // as when the name changes between two calls.
  std::vector<std::wstring> Names;
  DWORD Error = 0;  // when set, the call fails with it
};

// The arguments of one call as they came in. Find stays null for a first-name call, and Path stays
// empty for a later one.
struct Call {
  bool First = false;
  std::wstring Path;
  DWORD Flags = 0;
  HANDLE Find = nullptr;
  DWORD Length = 0;
  // Kept only to compare addresses: the block may be freed by the time a test looks.
  const wchar_t* Buffer = nullptr;
};

// The script and the record of what was asked. StepIndex is the step being served, and Attempt
// counts the too-short calls made for it, so it goes back to 0 once a name is delivered.
struct FakeState {
  std::vector<Step> Steps;
  std::size_t StepIndex = 0;
  std::size_t Attempt = 0;
  std::vector<Call> Calls;
  HANDLE Find = INVALID_HANDLE_VALUE;
  bool Overrun = false;
};

FakeState fake;

// Reports a too-short buffer with the name's length alone and then writes the terminator one
// past it: the worst the system may do, which the block's extra character has to absorb.
BOOL Serve(LPDWORD length, PWSTR buffer) {
  // A script that has run out acts as the normal end of the names, so tests need no closing step.
  if (fake.StepIndex >= fake.Steps.size()) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  const Step& step = fake.Steps[fake.StepIndex];
  if (step.Error != 0) {
    // A failure uses up its step, so a further call would get the next one.
    ++fake.StepIndex;
    SetLastError(step.Error);
    return FALSE;
  }
  // The last view stands once the others are used up. With views of 260 and 300 characters, a
  // length of 0 is answered with 260, 260 with 300, and the third call, with 300, gets the name.
  const std::wstring& name = step.Names[std::min(fake.Attempt, step.Names.size() - 1)];
  if (*length < name.size()) {
    *length = static_cast<DWORD>(name.size());
    ++fake.Attempt;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // Checks the heap block's real size, whatever length the caller claimed: 300 characters need 602
  // bytes with the terminator. _msize works only on a block from the malloc family.
  if (buffer == nullptr || _msize(buffer) < (name.size() + 1) * sizeof(wchar_t)) {
    fake.Overrun = true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::copy(name.c_str(), name.c_str() + name.size() + 1, buffer);
  ++fake.StepIndex;
  fake.Attempt = 0;
  return TRUE;
}

HANDLE WINAPI FakeFindFirst(LPCWSTR path, DWORD flags, LPDWORD length, PWSTR buffer) {
  // Recorded before Serve runs, because Serve overwrites the length when the buffer is too short.
  fake.Calls.push_back({true, path, flags, nullptr, *length, buffer});
  return Serve(length, buffer) ? fake.Find : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FakeFindNext(HANDLE find, LPDWORD length, PWSTR buffer) {
  fake.Calls.push_back({false, L"", 0, find, *length, buffer});
  return Serve(length, buffer);
}

const NameQueryFunctions kFakes{FakeFindFirst, FakeFindNext};

HANDLE watchedFind = INVALID_HANDLE_VALUE;
int watchedCloses = 0;
BOOL(WINAPI* realFindClose)(HANDLE) = nullptr;

// Counts closes of the watched handle alone, since other code in the process may close finds of
// its own. Each call is still passed on, so handles are really released.
BOOL WINAPI CountingFindClose(HANDLE find) {
  if (find == watchedFind) {
    ++watchedCloses;
  }
  return realFindClose(find);
}

// The slot may lie in a read-only page, so the page is made writable for the assignment and then
// given its former protection back.
void SwapFindClose(BOOL(WINAPI* replacement)(HANDLE)) {
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(&FindCloseImport, sizeof FindCloseImport, PAGE_READWRITE, &old));
  FindCloseImport = replacement;
  VirtualProtect(&FindCloseImport, sizeof FindCloseImport, old, &old);
}

// The length includes the leading backslash but not the terminator, so Name(L'f', 260) is a
// backslash and 259 letters. It must be at least 1, or the subtraction wraps.
std::wstring Name(wchar_t fill, std::size_t length) {
  return L"\\" + std::wstring(length - 1, fill);
}

class NameQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the find handle is stored, as it resets the whole state, that handle
    // included.
    fake = FakeState{};
    // A real find handle, so that closing it is a real call that can be counted.
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(length, 0u);
    WIN32_FIND_DATAW data;
    fake.Find = FindFirstFileW(self, &data);
    ASSERT_NE(fake.Find, INVALID_HANDLE_VALUE) << GetLastError();
    watchedFind = fake.Find;
    watchedCloses = 0;
    // Saved before the swap, because CountingFindClose forwards through this pointer and would
    // otherwise call itself without end.
    realFindClose = FindCloseImport;
    SwapFindClose(CountingFindClose);
  }

  void TearDown() override {
    // Puts the real function back so that the next SetUp does not save the counting one as real.
    SwapFindClose(realFindClose);
    if (watchedCloses == 0) {
      FindClose(fake.Find);
    }
    EXPECT_FALSE(fake.Overrun) << "a name was written past the block";
  }

  NameStatus Start(const std::string& path = "c:\\dir\\target.txt",
                   const NameQueryFunctions& functions = kFakes) {
    return QueryFirstFileName(functions, {path, path}, query_, name_, error_);
  }

  // Reaches the buffer details that the NameQuery interface does not show. Valid only after Start
  // gave Ok, since a failed start leaves query_ null.
  Win32NameQuery& Query() { return dynamic_cast<Win32NameQuery&>(*query_); }

  std::unique_ptr<NameQuery> query_;
  std::string name_;
  std::uint32_t error_ = 0;
};

TEST_F(NameQueryTest, FirstNameGrowsTheBufferAndLaterNamesReuseIt) {
  const std::wstring grown = Name(L'g', 300);
  fake.Steps = {{{Name(L'f', 260), grown}}, {{L"\\short\\caf\u00e9.txt"}}};

  ASSERT_EQ(Start(), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "c:" + Narrow(grown));
  // No block at first; then the reported length each time the name has grown. The path is
  // asked in its verbatim form, as the target was opened.
  ASSERT_EQ(fake.Calls.size(), 3u);
  for (const Call& call : fake.Calls) {
    EXPECT_TRUE(call.First);
    EXPECT_EQ(call.Path, L"\\\\?\\c:\\dir\\target.txt");
    EXPECT_EQ(call.Flags, 0u);
  }
  EXPECT_EQ(fake.Calls[0].Length, 0u);
  EXPECT_EQ(fake.Calls[0].Buffer, nullptr);
  EXPECT_EQ(fake.Calls[1].Length, 260u);
  EXPECT_EQ(fake.Calls[2].Length, 300u);
  // The usable length leaves out the terminator's place, hence 301 characters in the size check
  // below.
  EXPECT_EQ(Query().UsableLength(), 300u);
  EXPECT_EQ(Query().Buffer(), fake.Calls[2].Buffer);
  EXPECT_GE(_msize(const_cast<wchar_t*>(Query().Buffer())), 301 * sizeof(wchar_t));

  const wchar_t* block = Query().Buffer();
  ASSERT_EQ(query_->Next(name_, error_), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "c:\\short\\caf\xc3\xa9.txt");
  ASSERT_EQ(fake.Calls.size(), 4u);
  EXPECT_FALSE(fake.Calls[3].First);
  EXPECT_EQ(fake.Calls[3].Find, fake.Find);
  EXPECT_EQ(fake.Calls[3].Length, 300u);
  EXPECT_EQ(fake.Calls[3].Buffer, block);
  EXPECT_EQ(Query().Buffer(), block);
  EXPECT_EQ(Query().UsableLength(), 300u);

  // The normal end of the names.
  EXPECT_EQ(query_->Next(name_, error_), NameStatus::Failed);
  EXPECT_EQ(error_, static_cast<std::uint32_t>(ERROR_HANDLE_EOF));

  // Reaching the end does not close the find; destroying the query does, exactly once.
  EXPECT_EQ(watchedCloses, 0);
  query_.reset();
  EXPECT_EQ(watchedCloses, 1);
}

// The first name takes two calls, with lengths 0 and 2. The second takes three: 2 is answered with
// 400, 400 with 700, and 700 fits. The short name after it keeps the 700-character block, as the
// buffer does not shrink.
TEST_F(NameQueryTest, LaterNameGrowsTheBufferUntilItFits) {
  const std::wstring longer = Name(L'm', 700);
  fake.Steps = {{{L"\\a"}}, {{Name(L'l', 400), longer}}, {{L"\\b"}}};

  ASSERT_EQ(Start(), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "c:\\a");
  EXPECT_EQ(Query().UsableLength(), 2u);

  ASSERT_EQ(query_->Next(name_, error_), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "c:" + Narrow(longer));
  ASSERT_EQ(fake.Calls.size(), 5u);
  EXPECT_EQ(fake.Calls[2].Length, 2u);
  EXPECT_EQ(fake.Calls[3].Length, 400u);
  EXPECT_EQ(fake.Calls[4].Length, 700u);
  EXPECT_EQ(Query().UsableLength(), 700u);
  EXPECT_EQ(Query().Buffer(), fake.Calls[4].Buffer);
  EXPECT_GE(_msize(const_cast<wchar_t*>(Query().Buffer())), 701 * sizeof(wchar_t));

  const wchar_t* block = Query().Buffer();
  ASSERT_EQ(query_->Next(name_, error_), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "c:\\b");
  EXPECT_EQ(fake.Calls[5].Length, 700u);
  EXPECT_EQ(fake.Calls[5].Buffer, block);

  EXPECT_EQ(query_->Next(name_, error_), NameStatus::Failed);
  EXPECT_EQ(error_, static_cast<std::uint32_t>(ERROR_HANDLE_EOF));
  query_.reset();
  EXPECT_EQ(watchedCloses, 1);
}

// An error other than the end of the names is passed on unchanged, and the query still owns its
// handle and closes it once.
TEST_F(NameQueryTest, ErrorOfALaterNameEndsTheNames) {
  fake.Steps = {{{L"\\a"}}, {{}, ERROR_ACCESS_DENIED}, {{L"\\never"}}};
  ASSERT_EQ(Start(), NameStatus::Ok) << error_;
  EXPECT_EQ(query_->Next(name_, error_), NameStatus::Failed);
  EXPECT_EQ(error_, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  query_.reset();
  EXPECT_EQ(watchedCloses, 1);
}

// Even ERROR_HANDLE_EOF is a failure here, and ERROR_INVALID_FUNCTION does not count as
// unsupported. One call each shows that nothing is retried.
TEST_F(NameQueryTest, FailureAtTheFirstNameGivesItsCode) {
  for (const DWORD code : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_FILE_NOT_FOUND),
                           DWORD(ERROR_HANDLE_EOF), DWORD(ERROR_INVALID_FUNCTION)}) {
    fake.Steps = {{{}, code}};
    // The pass before used up its only step; without this reset the fake would answer
    // ERROR_HANDLE_EOF for each later code.
    fake.StepIndex = 0;
    fake.Calls.clear();
    EXPECT_EQ(Start(), NameStatus::Failed) << code;
    EXPECT_EQ(error_, code);
    EXPECT_EQ(query_, nullptr);
    EXPECT_EQ(fake.Calls.size(), 1u);
  }
  EXPECT_EQ(watchedCloses, 0);
}

TEST_F(NameQueryTest, StubThatIsNotImplementedIsUnsupported) {
  fake.Steps = {{{}, ERROR_CALL_NOT_IMPLEMENTED}};
  EXPECT_EQ(Start(), NameStatus::Unsupported);
  EXPECT_EQ(query_, nullptr);
  ASSERT_EQ(fake.Calls.size(), 1u);
  EXPECT_TRUE(fake.Calls[0].First);
  EXPECT_EQ(watchedCloses, 0);
}

// The script holds a name that a call could deliver, so the empty call list shows that the
// functions were checked first.
TEST_F(NameQueryTest, OneFunctionAloneIsUnsupportedWithoutACall) {
  fake.Steps = {{{L"\\a"}}};
  for (const NameQueryFunctions& functions :
       {NameQueryFunctions{FakeFindFirst, nullptr}, NameQueryFunctions{nullptr, FakeFindNext},
        NameQueryFunctions{}}) {
    EXPECT_EQ(Start("c:\\dir\\target.txt", functions), NameStatus::Unsupported);
    EXPECT_EQ(query_, nullptr);
  }
  EXPECT_TRUE(fake.Calls.empty());
}

// The system gives names without their volume, so the root comes from the target: "\\srv\share"
// and "\b" make "\\srv\share\b".
TEST_F(NameQueryTest, NamesComeOnTheTargetsOwnRoot) {
  fake.Steps = {{{L"\\d\\a"}}, {{L"\\b"}}};
  ASSERT_EQ(Start("\\\\srv\\share\\d\\a"), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "\\\\srv\\share\\d\\a");
  ASSERT_EQ(query_->Next(name_, error_), NameStatus::Ok) << error_;
  EXPECT_EQ(name_, "\\\\srv\\share\\b");
}

TEST_F(NameQueryTest, LongTargetPathIsPassedInTheLongForm) {
  const std::string deep = "c:\\" + std::string(300, 'd') + "\\caf\xc3\xa9.txt";
  fake.Steps = {{{L"\\x"}}};
  ASSERT_EQ(Start(deep), NameStatus::Ok) << error_;
  ASSERT_FALSE(fake.Calls.empty());
  EXPECT_EQ(fake.Calls.back().Path, L"\\\\?\\c:\\" + std::wstring(300, L'd') + L"\\caf\u00e9.txt");
}

// If the system exports just one of the two, both pointers must be null, as a query needs the
// pair.
TEST(NameQueryLookUp, BothFunctionsOrNeither) {
  const NameQueryFunctions functions = LookUpNameQuery();
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  const bool both = GetProcAddress(kernel, "FindFirstFileNameW") != nullptr &&
                    GetProcAddress(kernel, "FindNextFileNameW") != nullptr;
  EXPECT_EQ(functions.FindFirst != nullptr, both);
  EXPECT_EQ(functions.FindNext != nullptr, both);
}

TEST(NameQueryLookUp, ThisSystemsQueryNeverFailsOnAPlainFile) {
  // Either the query works or the walk stands in for it: a stub must not end the run.
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::string path = Narrow(std::wstring_view(self, length));
  std::unique_ptr<NameQuery> query;
  std::string name;
  std::uint32_t error = 0;
  const NameStatus status = QueryFirstFileName(LookUpNameQuery(), {path, path}, query, name, error);
  if (status == NameStatus::Ok) {
    // Case is ignored because the module's path may be spelt in another case than the name on
    // disk.
    EXPECT_TRUE(SameNameIgnoringCase(name, path)) << name;
  } else {
    EXPECT_EQ(status, NameStatus::Unsupported) << error;
  }
}

}  // namespace
}  // namespace marrowby::win32
