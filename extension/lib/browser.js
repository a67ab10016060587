// SPDX-License-Identifier: MIT
// The extension API under either browser's name.
export const api = globalThis.browser ?? globalThis.chrome;
