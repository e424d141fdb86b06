/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_DEFAULT_FIRMWARE_URL?: string;
}
