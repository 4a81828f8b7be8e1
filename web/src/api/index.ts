export * from './commands';
export * from './types';
export * from './formats';
export * from './printing';
export { errorMessage, inShell } from '../shell/core';
export * from './ocr';
