#pragma once
// The names under which secrets are stored. Provider names double as the environment
// variables that may carry the key; they are shared with the harness and must not change.

namespace corvane::SecretKey {

inline constexpr char zaiAPIKey[] = "ZAI_API_KEY";
inline constexpr char openRouterAPIKey[] = "OPENROUTER_API_KEY";
inline constexpr char openAIAPIKey[] = "OPENAI_API_KEY";
inline constexpr char xAIAPIKey[] = "XAI_API_KEY";
inline constexpr char chutesAPIKey[] = "CHUTES_API_KEY";
inline constexpr char groqAPIKey[] = "GROQ_API_KEY";
inline constexpr char cerebrasAPIKey[] = "CEREBRAS_API_KEY";
inline constexpr char omlxAPIKey[] = "OMLX_API_KEY";
inline constexpr char googleAPIKey[] = "GOOGLE_API_KEY";
inline constexpr char deepSeekAPIKey[] = "DEEPSEEK_API_KEY";
inline constexpr char moonshotAPIKey[] = "MOONSHOT_API_KEY";
inline constexpr char metaAPIKey[] = "MODEL_API_KEY";
inline constexpr char mistralAPIKey[] = "MISTRAL_API_KEY";
inline constexpr char minimaxAPIKey[] = "MINIMAX_API_KEY";
inline constexpr char minimaxCNAPIKey[] = "MINIMAX_CN_API_KEY";
inline constexpr char qwenAPIKey[] = "QWEN_API_KEY";
inline constexpr char nineRouterAPIKey[] = "NINEROUTER_API_KEY";
// The local proxy credential.
inline constexpr char masterKey[] = "LITELLM_MASTER_KEY";
// The input/output log key: kept in the keychain alone, never in a file.
inline constexpr char inputOutputLoggingKey[] = "INPUT_OUTPUT_LOGGING_KEY";

}  // namespace corvane::SecretKey
