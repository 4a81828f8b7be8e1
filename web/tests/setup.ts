// What the window's WebKit offers and Node.js 18 (Debian 12's) does not have
// as a global: the Web Crypto object.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
