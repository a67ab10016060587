// SPDX-License-Identifier: MIT
importScripts('config.js', 'timing.js');
