importScripts('config.js', 'timing.js');
