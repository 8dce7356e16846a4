#pragma once
// The C types, values and function signatures of the VISA standard that the system backend
// calls, written from the public standard. Only what we call is here.

#include <cstdint>
#include <type_traits>

#if defined(_WIN32)
#define ORVANTA_VI_FUNC __stdcall
#else
#define ORVANTA_VI_FUNC
#endif

namespace visa::c {

using ViUInt32 = std::uint32_t;
using ViInt32 = std::int32_t;
using ViStatus = ViInt32;
using ViObject = ViUInt32;
using ViSession = ViObject;
using ViFindList = ViObject;
using ViAttr = ViUInt32;
// Pointer-sized: 64 bits in 64-bit processes, 32 bits otherwise.
using ViAttrState = std::conditional_t<sizeof(void*) == 8, std::uint64_t, std::uint32_t>;
using ViAccessMode = ViUInt32;
using ViChar = char;
using ViByte = unsigned char;

inline constexpr ViUInt32 VI_NULL = 0;
inline constexpr ViAttr VI_ATTR_ASRL_BAUD = 0x3FFF0021;
// Size of the name buffers of viFindRsrc/viFindNext and the text buffer of viStatusDesc.
inline constexpr int VI_FIND_BUFLEN = 256;

using viOpenDefaultRM_t = ViStatus(ORVANTA_VI_FUNC*)(ViSession* rm);
using viFindRsrc_t = ViStatus(ORVANTA_VI_FUNC*)(ViSession rm, const ViChar* expression,
                                                ViFindList* list, ViUInt32* count,
                                                ViChar* first_name);
using viFindNext_t = ViStatus(ORVANTA_VI_FUNC*)(ViFindList list, ViChar* name);
using viOpen_t = ViStatus(ORVANTA_VI_FUNC*)(ViSession rm, const ViChar* name, ViAccessMode mode,
                                            ViUInt32 open_timeout, ViSession* session);
using viSetAttribute_t = ViStatus(ORVANTA_VI_FUNC*)(ViObject object, ViAttr attribute,
                                                    ViAttrState value);
using viWrite_t = ViStatus(ORVANTA_VI_FUNC*)(ViSession session, const ViByte* buffer,
                                             ViUInt32 count, ViUInt32* written);
using viRead_t = ViStatus(ORVANTA_VI_FUNC*)(ViSession session, ViByte* buffer, ViUInt32 count,
                                            ViUInt32* read);
using viClose_t = ViStatus(ORVANTA_VI_FUNC*)(ViObject object);
using viStatusDesc_t = ViStatus(ORVANTA_VI_FUNC*)(ViObject object, ViStatus status,
                                                  ViChar* description);

}  // namespace visa::c
