// xpl/axo/modules/axo_cryptflag.h — whether the data-protection module encrypts: set at load,
// cleared by the server's start-up when its marker file asks for it.
#pragma once

bool AXO_CryptEnabled();
void AXO_SetCryptEnabled(bool on);
