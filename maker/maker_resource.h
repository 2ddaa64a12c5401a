// Resource ids of the patch maker, shared by its resource script, its dialog code and its tests.
#pragma once

#define IDD_MAKER 140
#define IDS_MAKER_CAPTION 141
#define IDI_MAKER 133

#define IDC_ORIGINAL 1101
#define IDC_ORIGINAL_BROWSE 1102
#define IDC_MODIFIED 1103
#define IDC_MODIFIED_BROWSE 1104
#define IDC_MAKER_DESCRIPTION 1105
#define IDC_LOAD_DESCRIPTION 1106
#define IDC_CHECK_CRC 1107
#define IDC_X86 1108
#define IDC_X64 1109
#define IDC_OUTPUT 1110
#define IDC_OUTPUT_BROWSE 1111
#define IDC_STAGE 1112
#define IDC_PROGRESS 1113
#define IDC_MAKE 1114
#define IDC_STOP 1115
#define IDC_MAKE_UNPATCH 1116
#define IDC_UNPATCH_OUTPUT 1117
#define IDC_UNPATCH_BROWSE 1118
