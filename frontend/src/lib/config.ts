// The service's web site until get_home_url answers (the program's default of the same setting).
export const DEFAULT_HOME_URL = "https://app.quilta.com/";
