// Resource ids of the patch program, shared by the resource script and the dialog code.
#pragma once

#define IDD_MAIN 129
#define IDS_CAPTION 132
#define IDI_MAIN 133

#define IDC_CLOSE 1001
#define IDC_DESCRIPTION 1002
#define IDC_INFO 1003
#define IDC_APPLY 1004

// The row a run shows is made at run time, not in the template, which stays as it always was.
#define IDC_RUN_STAGE 1005
#define IDC_RUN_PROGRESS 1006
#define IDC_RUN_CANCEL 1007
